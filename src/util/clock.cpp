/*
 * Answers the time from a replacement clock when one is set, and from the system clock in whole
 * milliseconds otherwise.
 */
#include "util/clock.h"

#include "util/swappable_hook.h"

namespace vrel {

namespace {
SwappableHook<WallClock> g_clock;
}  // namespace

int64_t now_ms() {
  if (auto clock = g_clock.get()) return (*clock)();
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void set_wall_clock(WallClock clock) { g_clock.set(std::move(clock)); }

}  // namespace vrel
