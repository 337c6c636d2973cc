#pragma once
// Base64 content decoded by the program itself. The GMime of Debian 12 stops at the first
// padding, so content encoded in pieces that are padded one by one ("QUE=", "QkI=" on lines of
// their own) would come out cut; GLib's decoder reads on, but counts a "=" as a character of the
// next group and never writes a last group that has no padding.
#include <cstddef>
#include <string>
#include <string_view>

namespace vrel {

// Decodes base64 content in steps, in time linear in its length. Characters outside the
// alphabet (line ends, blanks) are skipped. Padding ends the group it stands in: its one or two
// bytes are written and the next character starts a group afresh, so padding inside the
// content, doubled or stray, costs nothing after it. A last group of two or three characters
// without padding gives its one or two bytes at finish(); a single character left over is no
// byte and is dropped.
class Base64ContentDecoder {
 public:
  // Appends the bytes of the next piece of encoded text to out.
  void feed(std::string_view encoded, std::string& out);
  // Appends the bytes of a last group still open; the decoder is then ready for new content.
  void finish(std::string& out);

  // Counts the bytes of the next piece, and of the end, without keeping them.
  size_t count(std::string_view encoded);
  size_t count_finish();

 private:
  unsigned group_ = 0;  // the sextets of the open group, first one highest
  int chars_ = 0;       // how many of them
};

}  // namespace vrel
