#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace vrel {

// The wall clock: milliseconds since 1970, negative before. The program itself never sets it;
// tests put a clock of their own in its place to reach the edges of a second, and an empty one
// puts the system clock back.
using WallClock = std::function<int64_t()>;
void set_wall_clock(WallClock clock);
int64_t now_ms();

// "Now": whole seconds since 1970, fractions dropped, 0 before 1970.
inline int64_t now_secs() {
  const int64_t ms = now_ms();
  return ms < 0 ? 0 : ms / 1000;
}

// std::this_thread::sleep_for already resumes after a signal for the rest of the time.
inline void sleep_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A worker thread's body: forever sleep `period_ms` (read anew each time, so tests can shorten
// it), then run one pass. A pass that throws does not end the worker.
template <typename Pass>
[[noreturn]] void every_period(const std::atomic<int64_t>& period_ms, Pass pass) {
  for (;;) {
    sleep_ms(period_ms.load());
    try {
      pass();
    } catch (...) {
      // the next pass tries again
    }
  }
}

}  // namespace vrel
