#pragma once
#include <functional>
#include <string_view>

namespace vrel {

// Named moments of work that must survive a crash (for example "smtp-accepted": the server's
// answer to the end of a message has arrived, nothing is recorded yet). The program itself never
// sets a hook; crash tests set one that stops or kills the process at the moment they name.
void fault_point(std::string_view step);

using FaultHook = std::function<void(std::string_view step)>;
void set_fault_hook(FaultHook hook);

}  // namespace vrel
