#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace vrel {

// The size of a picture as its header states it: canvas width and height in pixels and, for an
// animation, the number of frames (1 for a still picture).
struct PictureSize {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t frames = 1;
  bool operator==(const PictureSize&) const = default;
};

// Reads the size from the header of a PNG (IHDR, and acTL of an animated one), GIF (logical
// screen, frames and where they lie), JPEG (SOF), BMP or WebP (VP8, VP8L, VP8X and its ANMF
// frames) without decoding any pixel. The format is told by the bytes themselves, as the web
// view tells it, not by the declared type. None when the header is not one of these or cannot
// be read; a zero width or height counts as unreadable.
std::optional<PictureSize> picture_size(std::string_view bytes);

// A drawn picture costs the web view several bytes a pixel (mail/picture_budget.h), whatever it
// compressed to: a 20,000 x 20,000 PNG of 1.2 MB takes gigabytes. Limits of what is drawn as a
// preview or inlined: 50 megapixels (the largest phone photos are 48), and for an animation
// 250 megapixels over all its frames.
inline constexpr uint64_t PICTURE_PIXEL_LIMIT = 50'000'000;
inline constexpr uint64_t ANIMATION_PIXEL_LIMIT = 250'000'000;

// True when the size lies within both limits.
bool picture_within_limits(const PictureSize& size);

}  // namespace vrel
