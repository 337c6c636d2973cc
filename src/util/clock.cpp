#include "util/clock.h"

#include <memory>
#include <mutex>

namespace vrel {

namespace {
std::mutex g_mu;
std::shared_ptr<const WallClock> g_clock;
std::atomic<bool> g_set{false};
}  // namespace

int64_t now_ms() {
  if (g_set.load(std::memory_order_acquire)) {
    std::shared_ptr<const WallClock> clock;
    {
      std::lock_guard lock(g_mu);
      clock = g_clock;
    }
    if (clock && *clock) return (*clock)();
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void set_wall_clock(WallClock clock) {
  std::lock_guard lock(g_mu);
  g_clock = clock ? std::make_shared<const WallClock>(std::move(clock)) : nullptr;
  g_set.store(g_clock != nullptr, std::memory_order_release);
}

}  // namespace vrel
