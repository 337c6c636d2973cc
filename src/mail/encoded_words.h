#pragma once
// RFC 2047 encoded words in header text, decoded by the program itself: the GMime of Debian 12
// joins adjacent base64 words before decoding them and stops at the first padding, which cuts
// folded subjects, names and file names short.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// Header text with its encoded words decoded, as UTF-8. Each word is decoded by itself; the
// bytes of adjacent words of one character set are joined before they are converted, so a
// character split across two words comes out whole. White space between adjacent encoded
// words is dropped, white space next to plain text kept. A malformed word stays as it stands;
// plain text that is not UTF-8 is read as Windows-1252.
std::string decode_header_text(std::string_view raw);

// Where the runs of encoded words lie in raw header text: each run is one or more words with
// nothing but white space (folding included) between them. Only the form is checked, so a run
// may hold malformed words too.
struct TextRange {
  size_t begin = 0, end = 0;
};
std::vector<TextRange> encoded_word_runs(std::string_view raw);

}  // namespace vrel
