#pragma once
// The type of a part as GMime's parser reads it from a Content-Type value.
#include <optional>
#include <string_view>

namespace vrel::mime {

struct MediaType {
  std::string_view type, subtype;  // as written; the type may be empty ("/plain")
};

// What GMime 3.2's parser takes from the value when it decides what a part is (a multipart, an
// attached message or a leaf): white space and comments skipped, a run of token characters, "/",
// a run of at least one. None where it reads nothing, and then it takes the default (a digest's
// part is a message, any other text/plain). Reads no further than the subtype, so a long
// parameter list costs nothing; stops at a NUL as GMime does.
std::optional<MediaType> gmime_media_type(std::string_view value);

// The disposition's first token ("attachment", "inline") after white space and comments, as
// written; empty when there is none.
std::string_view gmime_disposition_token(std::string_view value);

// Whether GMime builds an attached message for this type (message/rfc822, rfc2822, global or
// news, in any letter case).
bool is_message_type(const MediaType& t);

}  // namespace vrel::mime
