/*
 * Hands the step name to the hook on the calling thread, and does nothing while no hook is set.
 */
#include "util/fault_point.h"

#include "util/swappable_hook.h"

namespace vrel {

namespace {
SwappableHook<FaultHook> g_hook;
}  // namespace

void fault_point(std::string_view step) {
  if (auto hook = g_hook.get()) (*hook)(step);
}

void set_fault_hook(FaultHook hook) { g_hook.set(std::move(hook)); }

}  // namespace vrel
