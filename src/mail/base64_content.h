#pragma once
// Base64 content decoded by the program itself: the GMime of Debian 12 stops at the first
// padding, so content encoded in pieces that are padded one by one ("QUE=", "QkI=" on lines of
// their own) would come out cut. GLib's decoder reads on after padding.
#include <cstddef>
#include <string>
#include <string_view>

namespace vrel {

// Decodes base64 content in steps; characters outside the alphabet (line ends) are skipped.
class Base64ContentDecoder {
 public:
  // Appends the bytes of the next piece of encoded text to out.
  void feed(std::string_view encoded, std::string& out);
  // Counts the bytes of the next piece without keeping them.
  size_t count(std::string_view encoded);

 private:
  int state_ = 0;
  unsigned save_ = 0;
};

std::string decode_base64_content(std::string_view encoded);

}  // namespace vrel
