/*
 * Decodes, encodes, checks and repairs UTF-8. Checking and repairing both walk the text with
 * utf8_sequence: its sign tells good bytes from bad, and its size, never 0, moves the loop on.
 */
#include "util/utf8.h"

namespace vrel {

size_t utf8_decode_at(std::string_view s, size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (cb & 0x3F);
  }
  // Set only on success; after an answer of 0 the caller's variable is unchanged.
  out = c;
  return len;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example, U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int n = utf8_sequence(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, run = 0;  // run: start of the bytes that go out unchanged
  while (i < bytes.size()) {
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      i += static_cast<size_t>(n);
      continue;
    }
    // Copies the pending good bytes before the replacement, to keep the order: for "a", 0xFF, "b"
    // this adds "a", and the "b" follows after the loop.
    out.append(bytes.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += static_cast<size_t>(-n);
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace vrel
