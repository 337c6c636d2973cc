#include "mail/picture_size.h"

#include <algorithm>

namespace vrel {

namespace {

uint32_t be32(std::string_view b, size_t i) {
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i + k])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
uint32_t be16(std::string_view b, size_t i) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << 8) | static_cast<unsigned char>(b[i + 1]);
}
uint32_t le16(std::string_view b, size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[i])) | (static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8);
}
uint32_t le24(std::string_view b, size_t i) { return le16(b, i) | (static_cast<uint32_t>(static_cast<unsigned char>(b[i + 2])) << 16); }
uint32_t le32(std::string_view b, size_t i) { return le16(b, i) | (le16(b, i + 2) << 16); }

bool starts(std::string_view b, std::string_view sig) { return b.substr(0, sig.size()) == sig; }

std::optional<PictureSize> sized(uint64_t w, uint64_t h, uint64_t frames = 1) {
  if (w == 0 || h == 0) return std::nullopt;
  return PictureSize{w, h, std::max<uint64_t>(frames, 1)};
}

// IHDR comes first; an animated PNG announces its frame count in acTL before the first IDAT.
std::optional<PictureSize> png(std::string_view b) {
  if (b.size() < 8 + 8 + 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  uint64_t w = be32(b, 16), h = be32(b, 20), frames = 1;
  for (size_t i = 8; i + 8 <= b.size();) {
    uint64_t len = be32(b, i);
    std::string_view type = b.substr(i + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL" && len >= 8 && i + 16 <= b.size()) frames = be32(b, i + 8);
    i += 12 + len;  // length, type, data, CRC
  }
  return sized(w, h, frames);
}

// The logical screen, widened to every frame that lies outside it, and the number of frames.
std::optional<PictureSize> gif(std::string_view b) {
  if (b.size() < 13) return std::nullopt;
  uint64_t w = le16(b, 6), h = le16(b, 8), frames = 0;
  size_t i = 13;
  auto color_table = [&](unsigned char flags) {
    if (flags & 0x80) i += 3u << ((flags & 7) + 1);
  };
  // Data sub-blocks: a length byte each, ended by an empty one.
  auto sub_blocks = [&] {
    while (i < b.size()) {
      auto n = static_cast<unsigned char>(b[i++]);
      if (n == 0) return true;
      i += n;
    }
    return false;
  };
  color_table(static_cast<unsigned char>(b[10]));
  while (i < b.size()) {
    auto kind = static_cast<unsigned char>(b[i++]);
    if (kind == 0x2C) {  // an image: left, top, width, height, flags
      if (i + 9 > b.size()) break;
      ++frames;
      w = std::max<uint64_t>(w, uint64_t{le16(b, i)} + le16(b, i + 4));
      h = std::max<uint64_t>(h, uint64_t{le16(b, i + 2)} + le16(b, i + 6));
      color_table(static_cast<unsigned char>(b[i + 8]));
      i += 9 + 1;  // and the LZW code size
      if (!sub_blocks()) break;
    } else if (kind == 0x21) {  // an extension: its label, then sub-blocks
      ++i;
      if (!sub_blocks()) break;
    } else {
      break;  // the trailer, or bytes no decoder reads further than
    }
  }
  return sized(w, h, frames);
}

// The first start-of-frame segment; none before the scan starts means no size to read.
std::optional<PictureSize> jpeg(std::string_view b) {
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    auto marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0xD8) {  // no length
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    uint32_t len = be16(b, i + 2);
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 7 || i + 9 > b.size()) return std::nullopt;
      return sized(be16(b, i + 7), be16(b, i + 5));
    }
    if (len < 2) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

std::optional<PictureSize> bmp(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  uint32_t header = le32(b, 14);
  if (header == 12) {
    if (b.size() < 26) return std::nullopt;
    return sized(le16(b, 18), le16(b, 20));
  }
  if (header < 40 || b.size() < 26) return std::nullopt;
  auto w = static_cast<int32_t>(le32(b, 18)), h = static_cast<int32_t>(le32(b, 22));
  if (w <= 0 || h == INT32_MIN) return std::nullopt;
  return sized(static_cast<uint64_t>(w), static_cast<uint64_t>(h < 0 ? -int64_t{h} : h));  // negative: top-down
}

std::optional<PictureSize> webp(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  std::string_view chunk = b.substr(12, 4);
  const size_t d = 20;  // the first chunk's data
  if (chunk == "VP8 ") {
    if (b.substr(d + 3, 3) != "\x9d\x01\x2a") return std::nullopt;
    return sized(le16(b, d + 6) & 0x3FFF, le16(b, d + 8) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[d]) != 0x2F) return std::nullopt;
    uint32_t bits = le32(b, d + 1);
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk != "VP8X") return std::nullopt;
  uint64_t w = uint64_t{le24(b, d + 4)} + 1, h = uint64_t{le24(b, d + 7)} + 1, frames = 1;
  if (static_cast<unsigned char>(b[d]) & 0x02) {  // animated: count the frames
    frames = 0;
    for (size_t i = 12; i + 8 <= b.size();) {
      if (b.substr(i, 4) == "ANMF") ++frames;
      uint64_t len = le32(b, i + 4);
      i += 8 + len + (len & 1);
    }
  }
  return sized(w, h, frames);
}

}  // namespace

std::optional<PictureSize> picture_size(std::string_view bytes) {
  if (starts(bytes, "\x89PNG\r\n\x1a\n")) return png(bytes);
  if (starts(bytes, "GIF87a") || starts(bytes, "GIF89a")) return gif(bytes);
  if (starts(bytes, "\xFF\xD8\xFF")) return jpeg(bytes);
  if (starts(bytes, "BM")) return bmp(bytes);
  if (starts(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return webp(bytes);
  return std::nullopt;
}

bool picture_within_limits(const PictureSize& size) {
  // Each factor is below 2^32, so the area cannot overflow; frames can be counted up to 2^32.
  const uint64_t area = size.width * size.height;
  if (area == 0 || area > PICTURE_PIXEL_LIMIT) return false;
  if (size.frames > ANIMATION_PIXEL_LIMIT / area) return false;
  return true;
}

}  // namespace vrel
