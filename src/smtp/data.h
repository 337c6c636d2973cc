#pragma once
#include <string>
#include <string_view>

namespace vrel::smtp {

// The message as it goes after DATA: every line ending CR LF (a lone CR or LF becomes one),
// a "." doubled at the start of every line that begins with one, a line end after the last
// line, and the final "." line.
std::string encode_data(std::string_view raw);

}  // namespace vrel::smtp
