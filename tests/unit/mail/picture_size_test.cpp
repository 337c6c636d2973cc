/*
 * Builds small picture files byte by byte and checks what picture_size reads from them and whether
 * picture_within_limits accepts the result. The builders nest: integer helpers make the fields,
 * chunk or segment helpers frame them, and one function per format (PNG, GIF, JPEG, BMP, WebP)
 * joins them into a file. The table test compares the exact width, height and frame count, or no
 * value, and then the limit decision. The prefix test feeds truncated copies of such files to the
 * reader and looks only at how it reads, not at what it answers.
 */
#include <gtest/gtest.h>

#include <string>

#include "mail/picture_size.h"

using namespace vrel;

namespace {

// The conversion to char keeps the low 8 bits, so the shifts need no mask: be32(4032) gives the
// bytes 00 00 0F C0. The 16-bit and 24-bit helpers below drop higher bits silently, so callers
// must pass values that fit.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le24(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16)}; }
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Chunks carry a CRC that no size reader looks at; zeros do.
std::string png_chunk(std::string_view type, std::string_view data) {
  // The length field counts the data alone, not the type or the CRC: 13 for an IHDR chunk.
  return be32(static_cast<uint32_t>(data.size())) + std::string(type) + std::string(data) + be32(0);
}
std::string png(uint32_t w, uint32_t h, std::string before_idat = "") {
  // Literals with zero bytes need an explicit length, because a string built from a plain literal
  // ends at its first zero. Change the count together with the bytes. Chunks passed in before_idat
  // land between IHDR and IDAT, where an acTL chunk has to stand to make the PNG animated.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5)) +
         before_idat + png_chunk("IDAT", "x") + png_chunk("IEND", "");
}

// A GIF with `frames` frames of 1 x 1 pixels each (one empty data block) on a w x h screen.
std::string gif(uint32_t w, uint32_t h, size_t frames, std::string_view frame = {}) {
  std::string g = "GIF89a" + le16(w) + le16(h) + std::string("\x80\0\0", 3) + std::string(6, '\0');  // 2-colour table
  g += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);                                      // loop extension
  // A frame passed in replaces only this 10-byte image descriptor (position, size, flags); the
  // data blocks below are added to either one.
  std::string one = frame.empty() ? std::string("\x2C", 1) + le16(0) + le16(0) + le16(1) + le16(1) + std::string(1, '\0')
                                  : std::string(frame);
  one += std::string("\x02\x02\x44\x01\0", 5);  // code size, one data block, end
  // Each default frame takes 23 bytes: 8 of control extension, 10 of descriptor, 5 of data. After
  // 19 bytes of header and 19 of loop extension the first frame ends at byte 61, so the table's
  // cut at 60 loses only its end byte and still expects one frame.
  for (size_t i = 0; i < frames; ++i) g += std::string("\x21\xF9\x04\0\x01\0\0\0", 8) + one;
  return g + ";";
}

std::string jpeg_segment(unsigned char marker, std::string_view data) {
  // A JPEG segment length includes its own two bytes, hence the 2 added to the data size.
  return std::string{char(0xFF), char(marker)} + be16(static_cast<uint32_t>(data.size() + 2)) + std::string(data);
}
std::string jpeg(unsigned char sof, uint32_t w, uint32_t h) {
  // The frame header stores height before width. It starts at byte 89, after the JFIF and table
  // segments, so the table's cut at 30 bytes ends before any size.
  return std::string("\xFF\xD8", 2) + jpeg_segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) +
         jpeg_segment(0xDB, std::string(65, '\x01')) +
         jpeg_segment(sof, std::string("\x08", 1) + be16(h) + be16(w) + std::string("\x01\x01\x11\0", 4)) +
         jpeg_segment(0xDA, std::string("\x01\x01\0\0\x3F\0", 6)) + "scan" + std::string("\xFF\xD9", 2);
}

std::string bmp(uint32_t header_size, int32_t w, int32_t h) {
  std::string dib = le32(header_size);
  // The 12-byte header holds 16-bit sizes, the longer ones 32-bit sizes. Any other header_size
  // must be at least 16, or the padding count below wraps round. A negative height keeps its two's
  // complement bits: -600 is expected to read as 600 rows.
  if (header_size == 12) dib += le16(static_cast<uint32_t>(w)) + le16(static_cast<uint32_t>(h)) + le16(1) + le16(24);
  else dib += le32(static_cast<uint32_t>(w)) + le32(static_cast<uint32_t>(h)) + le16(1) + le16(24) + std::string(header_size - 16, '\0');
  return "BM" + le32(0) + le32(0) + le32(14 + header_size) + dib;
}

std::string riff(std::string chunks) { return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks; }
std::string webp_chunk(std::string_view type, std::string data) {
  // Chunks start at even offsets, so an odd payload gets a zero byte: the 5-byte VP8L payload of
  // an animation frame becomes 6.
  if (data.size() % 2) data += '\0';
  return std::string(type) + le32(static_cast<uint32_t>(data.size())) + data;
}
std::string webp_lossy(uint32_t w, uint32_t h) {
  return riff(webp_chunk("VP8 ", std::string("\x30\x01\0\x9d\x01\x2a", 6) + le16(w) + le16(h) + std::string(10, '\0')));
}
std::string webp_lossless(uint32_t w, uint32_t h) {
  // Width and height are stored less one in 14 bits each, so both must lie in 1 to 16384. For 640
  // x 480 the low bits hold 639 and the next 14 hold 479.
  uint32_t bits = (w - 1) | ((h - 1) << 14);
  return riff(webp_chunk("VP8L", "\x2f" + le32(bits) + std::string(10, '\0')));
}
std::string webp_animated(uint32_t w, uint32_t h, size_t frames) {
  // The canvas size is stored less one in 24 bits, which leaves room for the 16,000,000 of the
  // table's bomb. Its pixel count, 256 million million, is far beyond 32 bits.
  std::string c = webp_chunk("VP8X", std::string("\x12\0\0\0", 4) + le24(w - 1) + le24(h - 1)) +
                  webp_chunk("ANIM", std::string(6, '\0'));
  for (size_t i = 0; i < frames; ++i) c += webp_chunk("ANMF", std::string(16, '\0') + webp_chunk("VP8L", "\x2f" + le32(0)));
  return riff(c);
}

// A real picture: a 1 x 1 PNG as an image editor writes it.
const std::string REAL_PNG = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\x0aIDATx\x9c"
    "c\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82", 67);
// And the classic 1 x 1 transparent GIF.
const std::string REAL_GIF = std::string(
    "GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff\x21\xf9\x04\x01\0\0\0\0\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 43);

}  // namespace

TEST(PictureSize, Table) {
  using S = std::optional<PictureSize>;
  // An empty size means that no size could be read, and drawn must then be false. The PNG rows pin
  // the single-picture limit: 10,000 x 5,000 is 50,000,000 pixels and passes, 50,000,001 x 1 does
  // not. Frames multiply the count: 1000 x 1000 with 400 frames is refused, with 20 it passes.
  struct Case {
    const char* name;
    std::string bytes;
    S size;
    bool drawn;
  } cases[] = {
      {"real png", REAL_PNG, PictureSize{1, 1, 1}, true},
      {"real gif", REAL_GIF, PictureSize{1, 1, 1}, true},
      {"png photo", png(4032, 3024), PictureSize{4032, 3024, 1}, true},
      {"png 48 MP phone photo", png(8064, 6048), PictureSize{8064, 6048, 1}, true},
      {"png bomb", png(20'000, 20'000), PictureSize{20'000, 20'000, 1}, false},
      {"png one pixel over", png(50'000'001, 1), PictureSize{50'000'001, 1, 1}, false},
      {"png at the limit", png(10'000, 5'000), PictureSize{10'000, 5'000, 1}, true},
      {"animated png", png(1000, 1000, png_chunk("acTL", be32(400) + be32(0))), PictureSize{1000, 1000, 400}, false},
      {"short animated png", png(1000, 1000, png_chunk("acTL", be32(20) + be32(0))), PictureSize{1000, 1000, 20}, true},
      {"png without width", png(0, 10), S{}, false},
      {"png cut short", png(100, 100).substr(0, 20), S{}, false},
      {"gif", gif(320, 200, 1), PictureSize{320, 200, 1}, true},
      {"animated gif", gif(480, 270, 120), PictureSize{480, 270, 120}, true},
      {"gif of 10,000 frames on 4000 x 4000", gif(4000, 4000, 10'000), PictureSize{4000, 4000, 10'000}, false},
      {"gif frame outside its screen", gif(10, 10, 1, "\x2C" + le16(60000) + le16(0) + le16(5535) + le16(1) + std::string(1, '\0')),
       PictureSize{65535, 10, 1}, true},
      {"gif frame far outside its screen",
       gif(10, 10, 1, "\x2C" + le16(0) + le16(0) + le16(65535) + le16(65535) + std::string(1, '\0')),
       PictureSize{65535, 65535, 1}, false},
      {"gif cut inside its frames", gif(100, 100, 5).substr(0, 60), PictureSize{100, 100, 1}, true},
      {"gif screen only", "GIF87a" + le16(64) + le16(64) + std::string(3, '\0'), PictureSize{64, 64, 1}, true},
      {"gif of zero size", gif(0, 0, 1), PictureSize{1, 1, 1}, true},  // its frame gives the size
      {"jpeg baseline", jpeg(0xC0, 1920, 1080), PictureSize{1920, 1080, 1}, true},
      {"jpeg progressive", jpeg(0xC2, 6000, 4000), PictureSize{6000, 4000, 1}, true},
      {"jpeg bomb", jpeg(0xC0, 65535, 65535), PictureSize{65535, 65535, 1}, false},
      {"jpeg without a frame before its scan", std::string("\xFF\xD8", 2) + jpeg_segment(0xDA, "x") + "scan", S{}, false},
      {"jpeg with height from a later segment", jpeg(0xC0, 100, 0), S{}, false},
      {"jpeg cut short", jpeg(0xC0, 100, 100).substr(0, 30), S{}, false},
      {"bmp", bmp(40, 800, 600), PictureSize{800, 600, 1}, true},
      {"bmp top-down", bmp(124, 800, -600), PictureSize{800, 600, 1}, true},
      {"bmp os/2", bmp(12, 300, 200), PictureSize{300, 200, 1}, true},
      {"bmp bomb", bmp(40, 30'000, 30'000), PictureSize{30'000, 30'000, 1}, false},
      {"bmp of negative width", bmp(40, -5, 5), S{}, false},
      {"webp lossy", webp_lossy(1024, 768), PictureSize{1024, 768, 1}, true},
      {"webp lossless", webp_lossless(16383, 16383), PictureSize{16383, 16383, 1}, false},
      {"webp lossless small", webp_lossless(640, 480), PictureSize{640, 480, 1}, true},
      {"webp animated", webp_animated(400, 300, 12), PictureSize{400, 300, 12}, true},
      {"webp animated bomb", webp_animated(16'000'000, 16'000'000, 1), PictureSize{16'000'000, 16'000'000, 1}, false},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='99999' height='99999'/>", S{}, false},
      {"random bytes", std::string(64, '\x42'), S{}, false},
      {"empty", "", S{}, false},
  };
  for (const auto& c : cases) {
    auto got = picture_size(c.bytes);
    EXPECT_EQ(got, c.size) << c.name;
    // The check for a value comes first, so an unread size is never dereferenced and counts as not
    // drawn.
    EXPECT_EQ(got && picture_within_limits(*got), c.drawn) << c.name;
  }
}

// Every prefix of each picture reads without going past its end (the sanitizers of the fuzz build
// and of a debug build catch a stray read).
TEST(PictureSize, EveryPrefixReadsSafely) {
  for (const std::string& whole : {REAL_PNG, REAL_GIF, png(7, 7, png_chunk("acTL", be32(3) + be32(0))), gif(9, 9, 3),
                                   jpeg(0xC1, 5, 5), bmp(40, 3, 3), bmp(12, 3, 3), webp_lossy(4, 4), webp_lossless(4, 4),
                                   webp_animated(4, 4, 3)}) {
    // Both ends are included: the empty string and the whole file.
    for (size_t n = 0; n <= whole.size(); ++n) {
      std::string part = whole.substr(0, n);  // a copy of its own, so a read past it is caught
      (void)picture_size(part);
    }
    // A builder that made an unreadable file would let the loop above pass while testing little,
    // so the whole file must give a size.
    EXPECT_TRUE(picture_size(whole).has_value());
  }
}
