/*
 * Picks the leading tokens out of Content-Type and Content-Disposition values. Each reader cuts
 * the value at its first NUL, then steps an index through past_cfws and past_token, which answer
 * where they stopped, at most the value's size. The results are views into the caller's bytes, so
 * those must outlive them.
 */
#include "mail/media_type.h"

#include <string_view>

namespace vrel::mime {

namespace {

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2045 token characters as GMime's table has them: 8-bit bytes count, control characters,
// space and the specials do not.
bool is_token_char(unsigned char c) {
  // The parameter is unsigned because bytes from 0x80 up would fail "c > 32" where char is signed.
  return c > 32 && c != 127 && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Past white space and comments (nested, with backslash escapes); an unclosed comment runs to
// the end.
size_t past_cfws(std::string_view s, size_t i) {
  // Goes round again because blanks and further comments may follow a closed one.
  for (;;) {
    while (i < s.size() && is_lwsp(s[i])) ++i;
    if (i >= s.size() || s[i] != '(') return i;
    int depth = 1;
    for (++i; i < s.size() && depth > 0; ++i) {
      // An escaped bracket does not change the depth: "(a\)b)" ends at its last ")".
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      else if (s[i] == '(') ++depth;
      else if (s[i] == ')') --depth;
    }
  }
}

size_t past_token(std::string_view s, size_t i) {
  while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool same_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// "text (x) / html; a=b" gives "text" and "html"; "text" and "text/" give none.
std::optional<MediaType> gmime_media_type(std::string_view value) {
  value = value.substr(0, value.find('\0'));
  size_t start = past_cfws(value, 0);
  size_t end = past_token(value, start);
  const std::string_view type = value.substr(start, end - start);
  size_t slash = past_cfws(value, end);
  if (slash >= value.size() || value[slash] != '/') return std::nullopt;
  start = past_cfws(value, slash + 1);
  end = past_token(value, start);
  if (end == start) return std::nullopt;
  return MediaType{type, value.substr(start, end - start)};
}

std::string_view gmime_disposition_token(std::string_view value) {
  value = value.substr(0, value.find('\0'));
  const size_t start = past_cfws(value, 0);
  // With no token at start the length is 0, so "; a=b" gives an empty view.
  return value.substr(start, past_token(value, start) - start);
}

bool is_message_type(const MediaType& t) {
  if (!same_ci(t.type, "message")) return false;
  for (std::string_view s : {"rfc822", "rfc2822", "global", "news"})
    if (same_ci(t.subtype, s)) return true;
  return false;
}

}  // namespace vrel::mime
