#include "mail/base64_content.h"

#include <glib.h>

namespace vrel {

void Base64ContentDecoder::feed(std::string_view encoded, std::string& out) {
  const size_t at = out.size();
  // At most three bytes for every four characters, plus what the last step held back.
  out.resize(at + encoded.size() / 4 * 3 + 3);
  gsize n = g_base64_decode_step(encoded.data(), encoded.size(), reinterpret_cast<guchar*>(out.data() + at), &state_,
                                 &save_);
  out.resize(at + n);
}

size_t Base64ContentDecoder::count(std::string_view encoded) {
  std::string scratch;
  size_t total = 0;
  constexpr size_t kPiece = 64 * 1024;
  for (size_t pos = 0; pos < encoded.size(); pos += kPiece) {
    scratch.clear();
    feed(encoded.substr(pos, kPiece), scratch);
    total += scratch.size();
  }
  return total;
}

std::string decode_base64_content(std::string_view encoded) {
  std::string out;
  Base64ContentDecoder d;
  d.feed(encoded, out);
  return out;
}

}  // namespace vrel
