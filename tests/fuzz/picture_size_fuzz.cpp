// libFuzzer target for the picture header reader: any bytes read without a stray access, and a
// size it answers is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/picture_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = vrel::picture_size(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s && (s->width == 0 || s->height == 0 || s->frames == 0)) std::abort();
  if (s) (void)vrel::picture_within_limits(*s);
  return 0;
}
