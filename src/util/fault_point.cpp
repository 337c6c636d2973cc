#include "util/fault_point.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vrel {

namespace {
std::mutex g_mu;
std::shared_ptr<const FaultHook> g_hook;
std::atomic<bool> g_set{false};
}  // namespace

void fault_point(std::string_view step) {
  if (!g_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(g_mu);
    hook = g_hook;
  }
  if (hook && *hook) (*hook)(step);
}

void set_fault_hook(FaultHook hook) {
  std::lock_guard lock(g_mu);
  g_hook = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
  g_set.store(g_hook != nullptr, std::memory_order_release);
}

}  // namespace vrel
