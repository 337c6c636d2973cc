#include "smtp/address.h"

#include <arpa/inet.h>

#include "util/utf8.h"

namespace vrel::smtp {

namespace {

bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  if (l.front() == '-' || l.back() == '-') return false;
  for (unsigned char c : l) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

bool valid_literal(std::string_view d) {
  if (d.size() < 3 || d.front() != '[' || d.back() != ']') return false;
  std::string inner(d.substr(1, d.size() - 2));
  unsigned char buf[16];
  if (inet_pton(AF_INET, inner.c_str(), buf) == 1) return true;
  constexpr std::string_view v6 = "IPv6:";
  return inner.compare(0, v6.size(), v6) == 0 && inet_pton(AF_INET6, inner.c_str() + v6.size(), buf) == 1;
}

bool valid_domain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '[') return valid_literal(d);
  if (!is_valid_utf8(d)) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = d.find('.', start);
    if (!valid_label(d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_mailbox_address(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = address.substr(0, at);
  if (local.empty() || local.size() > 64) return false;
  for (unsigned char c : local)
    if (c <= 0x20 || c == 0x7f) return false;
  if (!is_valid_utf8(local)) return false;
  return valid_domain(address.substr(at + 1));
}

}  // namespace vrel::smtp
