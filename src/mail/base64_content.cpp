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
  // Sized once for the most this piece can give, written through a pointer and cut back: a
  // byte-at-a-time append checks the capacity and ends the string anew for every byte.
  const size_t start = out.size();
  out.resize(start + (encoded.size() + static_cast<size_t>(chars_)) / 4 * 3 + 3);
  char* const first = out.data() + start;
  char* p = first;
  unsigned group = group_;
  int chars = chars_;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(encoded.data());
  const unsigned char* const end = in + encoded.size();
  while (in != end) {
    // Whole groups of four letters of the alphabet, the bulk of every line, in one step.
    if (chars == 0 && end - in >= 4) {
      const int a = kValue[in[0]], b = kValue[in[1]], c = kValue[in[2]], d = kValue[in[3]];
      if ((a | b | c | d) >= 0) {
        const unsigned g = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                           (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
        p[0] = static_cast<char>((g >> 16) & 0xff);
        p[1] = static_cast<char>((g >> 8) & 0xff);
        p[2] = static_cast<char>(g & 0xff);
        p += 3;
        in += 4;
        continue;
      }
    }
    const unsigned char c = *in++;
    if (c == '=') {
      if (chars == 2) {
        *p++ = static_cast<char>((group >> 4) & 0xff);
      } else if (chars == 3) {
        *p++ = static_cast<char>((group >> 10) & 0xff);
        *p++ = static_cast<char>((group >> 2) & 0xff);
      }
      group = 0;
      chars = 0;
      continue;
    }
    const int v = kValue[c];
    if (v < 0) continue;
    group = (group << 6) | static_cast<unsigned>(v);
    if (++chars == 4) {
      p[0] = static_cast<char>((group >> 16) & 0xff);
      p[1] = static_cast<char>((group >> 8) & 0xff);
      p[2] = static_cast<char>(group & 0xff);
      p += 3;
      group = 0;
      chars = 0;
    }
  }
  group_ = group;
  chars_ = chars;
  out.resize(start + static_cast<size_t>(p - first));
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
