#pragma once
#include <string>
#include <string_view>

namespace vrel {

// Plain text of an HTML body: the text outside markup with character references decoded, runs
// of white space as one blank, a line break for br and for the end of p and other blocks;
// comments and the content of head, style, script and template dropped.
std::string html_to_text(std::string_view html);

// Decodes one character reference starting at html[i] == '&'; appends the text and answers the
// bytes used, or 0 when it is no reference (the "&" then stands as written).
size_t decode_char_ref(std::string_view html, size_t i, std::string& out);

}  // namespace vrel
