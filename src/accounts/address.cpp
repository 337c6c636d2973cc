/*
 * Checks the form of mail addresses and prepares them for the envelope. An address is split at its
 * last '@', since a quoted local part may itself contain one. The local part must be a dot string
 * or a quoted string, the domain a row of labels or an address in brackets. Bytes from 0x80 up
 * pass the character tests one by one, and the text as a whole is then checked as UTF-8.
 */
#include "accounts/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8, checked as a whole
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of the list, so a zero byte has to be excluded first.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_dot_string(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return is_valid_utf8(s);
}

// The content of a quoted local part with its escapes undone; none when it is no quoted string
// of printable characters.
bool unquote(std::string_view s, std::string& content) {
  // The length test keeps a single quote character from serving as both ends. `content` may be
  // partly filled when the result is false.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  content.clear();
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // In "ab\" with its quotes, the backslash is at index 3 of 5 characters, so the next one is
      // the closing quote.
      if (i + 2 >= s.size()) return false;  // it would escape the closing quote
      c = static_cast<unsigned char>(s[++i]);
      if (c < 0x20 || c == 0x7f) return false;
    } else if (c == '"' || c < 0x20 || c == 0x7f) {
      return false;
    }
    content.push_back(static_cast<char>(c));
  }
  return !content.empty() && is_valid_utf8(content);
}

bool valid_label(std::string_view l) {
  // The limit counts bytes, so a non-ASCII label holds fewer than 63 characters.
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
    // A final dot leaves an empty last label, so "a.org." is refused, while a single label such as
    // "localhost" passes.
    if (!valid_label(d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string address_domain(std::string_view address) {
  auto at = address.rfind('@');
  // Text without '@' is taken as a domain already. Nothing is validated here.
  auto domain = at == std::string_view::npos ? address : address.substr(at + 1);
  return ascii_lower(trim(domain));
}

bool is_mail_address(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  // The 64 bytes include quotes and backslashes as typed.
  if (local.empty() || local.size() > 64) return false;
  std::string content;
  if (!is_dot_string(local) && !unquote(local, content)) return false;
  return valid_domain(address.substr(at + 1));
}

std::string envelope_address(std::string_view address) {
  const size_t at = address.rfind('@');
  std::string content;
  if (at == std::string_view::npos || !unquote(address.substr(0, at), content)) return std::string(address);
  std::string out = is_dot_string(content) ? content : quoted_string(content);
  out.append(address.substr(at));
  return out;
}

}  // namespace vrel
