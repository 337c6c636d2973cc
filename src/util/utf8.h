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

// The length of the well-formed UTF-8 sequence at s[i]; when the bytes there are ill-formed
// (overlong, a surrogate, above U+10FFFF, cut short or never valid), minus the length of their
// maximal ill-formed part (at least 1), which one U+FFFD stands for. The byte that broke a
// sequence is read again as the start of what follows. Inline: the JSON writer calls it for
// every non-ASCII character it writes.
inline int utf8_sequence(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + static_cast<size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if (b < lo || b > hi) return -k;
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8 text: well-formed sequences kept as they are, each maximal ill-formed
// part replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vrel
