#include "imap/mailbox_name.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "util/utf8.h"

namespace vrel {

namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unpadded base64 with "," standing for "/". None when the run is not clean base64.
std::optional<std::vector<std::uint8_t>> decode_run(std::string_view run) {
  if (run.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    int v = b64_value(c == ',' ? '/' : c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}


void append_utf16be(std::string& out, const std::vector<std::uint8_t>& bytes) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::size_t units = bytes.size() / 2;  // a last odd byte is ignored
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = (char32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        char32_t lo = (char32_t{bytes[2 * i + 2]} << 8) | bytes[2 * i + 3];
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++i;
          continue;
        }
      }
      utf8_append(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8_append(out, kReplacement);
    } else {
      utf8_append(out, u);
    }
  }
}

}  // namespace

std::string decode_mailbox_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t amp = name.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    out.append(name.substr(i, amp - i));
    std::size_t dash = name.find('-', amp + 1);
    if (dash == std::string_view::npos) {
      out.append(name.substr(amp));
      break;
    }
    std::string_view run = name.substr(amp + 1, dash - amp - 1);
    if (run.empty()) {
      out.push_back('&');
    } else if (auto bytes = decode_run(run)) {
      append_utf16be(out, *bytes);
    } else {
      out.push_back('&');
      out.append(run);
      out.push_back('-');
    }
    i = dash + 1;
  }
  return out;
}

}  // namespace vrel
