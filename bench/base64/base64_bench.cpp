// Decoding the base64 content of a large attachment: our decoder (which reads on past padding
// inside the content) against GLib's g_base64_decode_step, both fed the same 64 KiB pieces that
// the message reader hands over, into an output sized once. The program exits 1 when the two
// disagree on the bytes.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "../common/interleave.h"
#include "mail/base64_content.h"

namespace {

constexpr size_t kPiece = 64 * 1024;

// Lines of 76 characters ending in CR LF, as mail writers break them.
std::string encoded_lines(const std::string& bytes) {
  gchar* flat = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string_view all(flat);
  std::string out;
  out.reserve(all.size() + all.size() / 76 * 2 + 2);
  for (size_t i = 0; i < all.size(); i += 76) {
    out.append(all.substr(i, 76));
    out += "\r\n";
  }
  g_free(flat);
  return out;
}

std::string ours(const std::string& encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3 + 3);
  vrel::Base64ContentDecoder d;
  for (size_t i = 0; i < encoded.size(); i += kPiece)
    d.feed(std::string_view(encoded).substr(i, kPiece), out);
  d.finish(out);
  return out;
}

std::string glibs(const std::string& encoded) {
  std::string out(encoded.size() / 4 * 3 + 3, '\0');
  gint state = 0;
  guint save = 0;
  size_t n = 0;
  for (size_t i = 0; i < encoded.size(); i += kPiece) {
    const size_t len = std::min(kPiece, encoded.size() - i);
    n += g_base64_decode_step(encoded.data() + i, len, reinterpret_cast<guchar*>(out.data() + n), &state, &save);
  }
  out.resize(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 19;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 9;
  std::mt19937_64 random(7);
  std::string bytes(megabytes * 1000 * 1000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string encoded = encoded_lines(bytes);
  if (ours(encoded) != bytes || glibs(encoded) != bytes) {
    std::fprintf(stderr, "the decoders disagree\n");
    return 1;
  }
  std::printf("%zu MB of bytes, %zu bytes of base64 content in pieces of %zu\n", megabytes, encoded.size(), kPiece);
  std::string sink;
  vrel::bench::interleave("decode " + std::to_string(megabytes) + " MB", pairs, "vrel", [&] { sink = ours(encoded); },
                          "glib", [&] { sink = glibs(encoded); }, 1.3);
  return 0;
}
