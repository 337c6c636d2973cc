#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vrel {

// "Now": whole seconds since 1970, fractions dropped, 0 before 1970.
inline int64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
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
