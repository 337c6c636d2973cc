// Reading DNS messages: names with compression pointers and the MX answers of a reply.
#include <algorithm>

#include "dns/mx.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel::dns {

namespace {

uint16_t u16(std::string_view m, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

// Label bytes as text: ill-formed UTF-8 becomes U+FFFD, ASCII letters are lowered.
void append_label(std::string& out, std::string_view bytes) { out += ascii_lower(utf8_lossy(bytes)); }

constexpr int kMaxSteps = 63;

}  // namespace

std::optional<std::pair<std::string, size_t>> read_dns_name(std::string_view msg, size_t offset) {
  std::string name;
  std::optional<size_t> end_after_pointer;
  for (int step = 0;; ++step) {
    if (offset >= msg.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(msg[offset]);
    if (b == 0) return std::make_pair(std::move(name), end_after_pointer ? *end_after_pointer : offset + 1);
    if (step >= kMaxSteps) return std::nullopt;  // also ends pointer loops
    if (b >= 0xC0) {
      if (offset + 1 >= msg.size()) return std::nullopt;
      if (!end_after_pointer) end_after_pointer = offset + 2;
      offset = u16(msg, offset) & 0x3FFF;
      continue;
    }
    if (offset + 1 + b > msg.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    append_label(name, msg.substr(offset + 1, b));
    offset += 1 + b;
  }
}

std::optional<std::vector<std::string>> parse_mx_reply(std::string_view r, uint16_t id) {
  if (r.size() < 12 || u16(r, 0) != id || !(static_cast<unsigned char>(r[2]) & 0x80)) return std::nullopt;
  int rcode = static_cast<unsigned char>(r[3]) & 0x0F;
  if (rcode == 3) return std::vector<std::string>{};
  if (rcode != 0) return std::nullopt;

  size_t at = 12;
  for (uint16_t q = u16(r, 4); q > 0; --q) {
    auto n = read_dns_name(r, at);
    if (!n) return std::nullopt;
    at = n->second + 4;
  }
  std::vector<std::pair<uint16_t, std::string>> found;
  for (uint16_t a = u16(r, 6); a > 0; --a) {
    auto owner = read_dns_name(r, at);
    if (!owner) return std::nullopt;
    at = owner->second;
    if (at + 10 > r.size()) return std::nullopt;
    uint16_t type = u16(r, at);
    uint16_t rdlength = u16(r, at + 8);
    if (type == 15) {
      if (at + 12 > r.size()) return std::nullopt;
      uint16_t pref = u16(r, at + 10);
      auto exchange = read_dns_name(r, at + 12);
      if (!exchange) return std::nullopt;
      if (!exchange->first.empty()) found.emplace_back(pref, std::move(exchange->first));
    }
    at += 10 + rdlength;
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> hosts;
  hosts.reserve(found.size());
  for (auto& f : found) hosts.push_back(std::move(f.second));
  return hosts;
}

}  // namespace vrel::dns
