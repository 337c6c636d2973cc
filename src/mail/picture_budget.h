#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "mail/picture_size.h"

namespace vrel {

// What one drawn pixel costs the web view's page process, over the page at rest, measured there
// (bench/page/pictures_bench.py: private memory at its peak while the mail is shown, every picture
// scrolled into view; 12-megapixel photos): 13-20 bytes with one photo, 16-19 with two, 11-18 with
// three, 13 with six, 10 with nine; 5-6 with five of 49 megapixels. Not the four bytes of the
// decoded frame alone: the decoder's copies, the drawn tiles and a part of about 100 MB that comes
// with any mail of pictures add to it, which weighs most where a mail has few. The bound takes the
// highest.
inline constexpr uint64_t WEB_VIEW_BYTES_PER_PIXEL = 20;

// The smallest memory limit the program gives the web view (machines of 4 GB or less), for a
// render whose caller does not know the limit of the web view that shows it.
inline constexpr unsigned SMALLEST_WEB_MEMORY_MB = 1024;

// What all the pictures of one message may cost the web view together, in pixels: half of the
// web view's memory limit at the measured cost a pixel. The other half is for the page itself and
// for the message before, which the web view frees only some time after the next is shown.
constexpr uint64_t message_picture_pixel_limit(unsigned web_memory_mb) {
  return uint64_t(web_memory_mb) * 1024 * 1024 / 2 / WEB_VIEW_BYTES_PER_PIXEL;
}

// Every drawn picture costs the web view more than its pixels (its element, decoder and address
// text): 10,000 tiny previews took 1 GB. Each drawing counts as at least this many pixels.
inline constexpr uint64_t PICTURE_PIXEL_FLOOR = 100'000;

// The pixels one drawing of a picture counts for: its canvas once for every frame, since the web
// view keeps an animation's frames decoded (four animations of ten 2,500 x 2,500 frames took it
// to 1.8 GB), and at least the floor.
uint64_t picture_cost(const PictureSize& size);

// The pictures one message draws (inlined pictures, the mail's own data: pictures and previews),
// admitted one by one, in the order they come, until the total is spent.
class PictureBudget {
 public:
  explicit PictureBudget(uint64_t total_pixels = message_picture_pixel_limit(SMALLEST_WEB_MEMORY_MB)) : left_(total_pixels) {}

  // True, and the picture counted `drawings` times, when the web view may draw it that often: a
  // type it draws by what the bytes are (an SVG is drawn by its own rules, whatever its bytes), a
  // size read from the header within the per-picture limits, and room left for every drawing
  // (the web view decodes and keeps a picture once for each place that draws it). A picture
  // refused leaves the total as it was, so a smaller one after it may still be drawn.
  bool admit(std::string_view mime, const std::optional<PictureSize>& size, uint64_t drawings = 1);
  bool admit(std::string_view mime, std::string_view bytes, uint64_t drawings = 1) {
    return admit(mime, picture_size(bytes), drawings);
  }

  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

}  // namespace vrel
