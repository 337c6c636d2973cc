#pragma once
#include <string_view>

namespace vrel {

// Writes all bytes to the descriptor, going on after signals; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace vrel
