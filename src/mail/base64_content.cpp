#include "mail/base64_content.h"

#include <array>

namespace vrel {

namespace {

constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kValue = make_table();

// The bytes of an open group of 2 or 3 characters: 1 or 2; a group of one character holds no
// whole byte.
size_t partial_bytes(int chars) { return chars >= 2 ? static_cast<size_t>(chars - 1) : 0; }

void put_partial(unsigned group, int chars, std::string& out) {
  if (chars == 2) {
    out += static_cast<char>((group >> 4) & 0xff);
  } else if (chars == 3) {
    out += static_cast<char>((group >> 10) & 0xff);
    out += static_cast<char>((group >> 2) & 0xff);
  }
}

}  // namespace

void Base64ContentDecoder::feed(std::string_view encoded, std::string& out) {
  out.reserve(out.size() + encoded.size() / 4 * 3 + 3);
  for (unsigned char c : encoded) {
    if (c == '=') {
      put_partial(group_, chars_, out);
      group_ = 0;
      chars_ = 0;
      continue;
    }
    const int v = kValue[c];
    if (v < 0) continue;
    group_ = (group_ << 6) | static_cast<unsigned>(v);
    if (++chars_ == 4) {
      out += static_cast<char>((group_ >> 16) & 0xff);
      out += static_cast<char>((group_ >> 8) & 0xff);
      out += static_cast<char>(group_ & 0xff);
      group_ = 0;
      chars_ = 0;
    }
  }
}

void Base64ContentDecoder::finish(std::string& out) {
  put_partial(group_, chars_, out);
  group_ = 0;
  chars_ = 0;
}

size_t Base64ContentDecoder::count(std::string_view encoded) {
  size_t total = 0;
  for (unsigned char c : encoded) {
    if (c == '=') {
      total += partial_bytes(chars_);
      chars_ = 0;
      continue;
    }
    if (kValue[c] < 0) continue;
    if (++chars_ == 4) {
      total += 3;
      chars_ = 0;
    }
  }
  group_ = 0;
  return total;
}

size_t Base64ContentDecoder::count_finish() {
  const size_t n = partial_bytes(chars_);
  group_ = 0;
  chars_ = 0;
  return n;
}

}  // namespace vrel
