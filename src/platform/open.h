#pragma once
#include <string>

#include "core/result.h"

namespace vrel {

// Starts the desktop's opener with `target` as its single argument, without a shell and without
// waiting. Fails only when the program cannot be started.
Status open_with_default_app(const std::string& target);

// The opener program, "xdg-open" unless a test points it elsewhere.
void set_open_program(std::string program);

}  // namespace vrel
