#pragma once
// The body a reader sees when a mail carries more than one body part: a phone's text, photos
// and a second text in one multipart/mixed, words after an attached file, a list's footer after
// the mail's own alternative. Every text is kept, in the order the sender put it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrel {

// Texts one after another with a blank line between them; empty ones add nothing.
std::string join_body_texts(const std::vector<std::string>& texts, bool crlf);

// A plain text among HTML: escaped, its lines kept as it wrote them.
std::string plain_text_as_html(std::string_view text);

// Where the pictures of a joined HTML body are drawn: each place is a picture address the
// sender cannot have written ("cid:" and a random name checked against the HTML), so the
// pictures go through the same reading, total and growth bound as the pictures the HTML itself
// draws by Content-ID. A place no picture took is taken out again.
class PicturePlaces {
 public:
  // `texts` are the pieces of the joined body: the name is checked against each.
  explicit PicturePlaces(const std::vector<std::string_view>& texts);

  // The id of the place of the n-th picture, and the tag that puts it in the HTML.
  std::string id(size_t n) const;
  std::string tag(size_t n) const;

  // `html` without the tags of the places that were left as they were.
  std::string without_left_places(std::string html) const;

 private:
  std::string name_;
};

}  // namespace vrel
