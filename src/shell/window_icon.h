#pragma once
#include <array>
#include <cstdint>

namespace vrel {

inline constexpr int kIconSize = 32;

// 32 x 32 RGBA, rows from the top, straight alpha: 4,096 bytes.
using WindowIcon = std::array<uint8_t, kIconSize * kIconSize * 4>;

// The default window icon: a white envelope with a dark green V flap on a rounded square
// filled top to bottom from #3a8771 to #235749, with a faint shadow (alpha 15) in the
// one-pixel margin around the square.
WindowIcon make_window_icon();

}  // namespace vrel
