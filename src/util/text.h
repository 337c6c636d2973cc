#pragma once
#include <string>
#include <string_view>

namespace vrel {

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends; invalid UTF-8 is left as it is.
std::string_view trim(std::string_view s);

// Lower-cases ASCII A-Z only; every other byte is kept.
std::string ascii_lower(std::string_view s);

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// The text as a quoted string of mail headers and addresses: in double quotes, with every
// double quote and backslash escaped by a backslash.
std::string quoted_string(std::string_view text);

// Line ends as the page writes them: CR LF and a lone CR become LF.
std::string lf_line_ends(std::string_view s);

// Text as HTML text or a double-quoted attribute value: & < > and " as references.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace vrel
