#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vrel {

// Decodes the code point that starts at s[i]; answers its length in bytes, 0 when the bytes
// there are not UTF-8.
size_t utf8_decode_at(std::string_view s, size_t i, char32_t& out);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t cp);

}  // namespace vrel
