#include "mail/picture_budget.h"

#include <algorithm>

namespace vrel {

uint64_t picture_cost(const PictureSize& size) {
  // Within the picture limits the product stays below 2^32 times the animation limit.
  return std::max(size.width * size.height * size.frames, PICTURE_PIXEL_FLOOR);
}

bool PictureBudget::admit(std::string_view mime, const std::optional<PictureSize>& size, uint64_t drawings) {
  if (mime == "image/svg+xml" || !size || !picture_within_limits(*size)) return false;
  const uint64_t cost = picture_cost(*size);
  // Divided rather than multiplied: thousands of drawings of a large picture must not wrap.
  if (drawings > left_ / cost) return false;
  left_ -= cost * drawings;
  return true;
}

}  // namespace vrel
