#pragma once
#include <string>
#include <string_view>

namespace vrel {

// The text after the last "@" (the whole text without one), trimmed of Unicode white space,
// with ASCII letters lower-cased.
std::string address_domain(std::string_view address);

}  // namespace vrel
