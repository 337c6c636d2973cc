#pragma once
#include <atomic>
#include <cstdint>

#include "util/clock.h"

namespace vrel::test {

// Stands in for the wall clock while it lives: the time (milliseconds since 1970) stays where
// the test puts it.
class TestClock {
 public:
  explicit TestClock(int64_t ms) : ms_(ms) {
    set_wall_clock([this] { return ms_.load(); });
  }
  ~TestClock() { set_wall_clock(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void set(int64_t ms) { ms_ = ms; }

 private:
  std::atomic<int64_t> ms_;
};

}  // namespace vrel::test
