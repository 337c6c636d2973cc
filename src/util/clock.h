#pragma once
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

}  // namespace vrel
