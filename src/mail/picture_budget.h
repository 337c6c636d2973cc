#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "mail/picture_size.h"

namespace vrel {

// What all the pictures of one message may cost the web view together, in pixels: inlined
// pictures, the mail's own data: pictures and previews, counted in the order they come. Each
// picture alone stays within the limits of mail/picture_size.h; twenty of 49 megapixels each
// took the web view's process to 3 GB, where WebKit ended it. 100 megapixels draw as about
// 400 MB, eight photos of a 12-megapixel phone.
inline constexpr uint64_t MESSAGE_PICTURE_PIXEL_LIMIT = 100'000'000;
// Every drawn picture costs the web view more than its pixels (its element, decoder and address
// text): 10,000 tiny previews took 1 GB. Each counts as at least this many pixels, so that one
// message draws at most 1,000 pictures.
inline constexpr uint64_t PICTURE_PIXEL_FLOOR = 100'000;

// The pixels a picture counts for: its canvas once, also for an animation, which shows one frame
// at a time (all its frames together are bounded by the animation limit), and at least the floor.
uint64_t picture_cost(const PictureSize& size);

// The pictures one message draws, admitted one by one until the total is spent.
class PictureBudget {
 public:
  // True, and the picture counted, when the web view may draw it: a type it draws by what the
  // bytes are (an SVG is drawn by its own rules, whatever its bytes), a size read from the
  // header within the per-picture limits, and room left for its cost. A picture refused leaves
  // the total as it was, so a smaller one after it may still be drawn.
  bool admit(std::string_view mime, const std::optional<PictureSize>& size);
  bool admit(std::string_view mime, std::string_view bytes) { return admit(mime, picture_size(bytes)); }

  uint64_t left() const { return left_; }

 private:
  uint64_t left_ = MESSAGE_PICTURE_PIXEL_LIMIT;
};

}  // namespace vrel
