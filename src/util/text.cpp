/*
 * Helpers for white space, letter case, quoting, line ends and HTML escaping. They work byte by
 * byte, except that trim decodes UTF-8 to find white space beyond ASCII. trim returns a view into
 * its argument, which must outlive the answer.
 */
#include "util/text.h"

#include "util/utf8.h"

namespace vrel {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    size_t n = utf8_decode_at(s, begin, c);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    size_t n = utf8_decode_at(s, start, c);
    // The decoded character must reach exactly to end. In "a" followed by a space and a stray
    // 0x80, the step back lands on the space, whose length 1 stops short of end, so both bytes
    // stay.
    if (n == 0 || start + n != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string lf_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
      continue;
    }
    out.push_back('\n');
    // The LF of a CR LF pair is skipped because the CR already gave one: CR LF CR becomes two LFs.
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

// Each input character is looked at once, so the & of a reference written here is not escaped
// again, but text that already reads &lt; becomes &amp;lt;.
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace vrel
