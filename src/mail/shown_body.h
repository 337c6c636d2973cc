#pragma once
// The body a reader sees when a mail carries more than one body part: a phone's text, photos
// and a second text in one multipart/mixed, words after an attached file, a list's footer after
// the mail's own alternative. Every text is kept, in the order the sender put it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// Texts one after another with a blank line between them; empty ones add nothing.
std::string join_body_texts(const std::vector<std::string>& texts, bool crlf);

// A plain text among HTML: escaped, its lines kept as it wrote them, and its web addresses links
// as in a mail of plain text.
std::string plain_text_as_html(std::string_view text);

// The HTML parts of one body are read each on its own, as a document of its own would be: a tag
// or comment one part leaves open must not take in the next (a footer drawn inside the sender's
// link, or hidden in a comment). They travel as one text: it begins with "<!--vrel-parts:NAME-->"
// and "<!--vrel-part:NAME-->" stands between two pieces, NAME random and checked against the
// pieces, so no mail can write a mark of its own; the page reads each piece apart. One piece that
// could not be taken for such a text is the HTML itself, as the sender wrote it.
inline constexpr std::string_view HTML_PIECES_START = "<!--vrel-parts:";
inline constexpr std::string_view HTML_PIECE_MARK = "<!--vrel-part:";
std::string join_html_pieces(std::vector<std::string>&& pieces);

// A random name for marks and places that no piece holds.
std::string unused_name(std::span<const std::string> pieces);

// Where the pictures among the HTML parts are drawn: each in a piece of its own that holds only
// a picture address no mail can write ("cid:" and a random name checked against the pieces), so
// the pictures go through the same reading, total and growth bound as the pictures the HTML
// itself draws by Content-ID. A place no picture took is left out.
class PicturePlaces {
 public:
  explicit PicturePlaces(std::span<const std::string> pieces) : name_(unused_name(pieces)) {}

  // The id of the place of the n-th picture, and the piece that draws it there.
  std::string id(size_t n) const;
  std::string piece(size_t n) const;
  // Whether a piece is a place no picture took.
  bool left(std::string_view piece) const;

 private:
  std::string name_;
};

}  // namespace vrel
