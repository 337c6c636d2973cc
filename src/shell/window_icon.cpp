#include "shell/window_icon.h"

#include <algorithm>
#include <cmath>

namespace vrel {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kTop{0x3a, 0x87, 0x71};
constexpr Rgb kBottom{0x23, 0x57, 0x49};
constexpr Rgb kFlap{0x1d, 0x4a, 0x3e};
constexpr Rgb kWhite{255, 255, 255};
constexpr int kShadowAlpha = 15;

// The square fills pixels 1..30; the corners are rounded with this radius (pixel units).
constexpr double kLo = 1.0, kHi = 31.0, kRadius = 6.0;

// Signed distance from a point to the rounded square (negative inside).
double square_distance(double x, double y) {
  double cx = std::clamp(x, kLo + kRadius, kHi - kRadius);
  double cy = std::clamp(y, kLo + kRadius, kHi - kRadius);
  return std::hypot(x - cx, y - cy) - kRadius;
}

// Envelope body and the two strokes of its flap.
constexpr double kEnvL = 7.0, kEnvR = 25.0, kEnvT = 10.0, kEnvB = 22.0;
constexpr double kFlapTipX = 16.0, kFlapTipY = 17.0, kFlapHalfWidth = 0.85;

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

WindowIcon make_window_icon() {
  WindowIcon out{};
  constexpr int kSub = 4;  // 4 x 4 samples a pixel for soft edges
  for (int y = 0; y < kIconSize; ++y) {
    // The gradient runs from the square's top row (1) to its bottom row (30).
    double t = std::clamp((y - 1) / 29.0, 0.0, 1.0);
    Rgb fill{kTop.r + (kBottom.r - kTop.r) * t, kTop.g + (kBottom.g - kTop.g) * t, kTop.b + (kBottom.b - kTop.b) * t};
    for (int x = 0; x < kIconSize; ++x) {
      double cover = 0, r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          double px = x + (sx + 0.5) / kSub, py = y + (sy + 0.5) / kSub;
          if (square_distance(px, py) > 0) continue;
          Rgb c = fill;
          if (px >= kEnvL && px <= kEnvR && py >= kEnvT && py <= kEnvB) {
            bool flap = segment_distance(px, py, kEnvL, kEnvT, kFlapTipX, kFlapTipY) <= kFlapHalfWidth ||
                        segment_distance(px, py, kEnvR, kEnvT, kFlapTipX, kFlapTipY) <= kFlapHalfWidth;
            c = flap ? kFlap : kWhite;
          }
          cover += 1;
          r += c.r;
          g += c.g;
          b += c.b;
        }
      }
      uint8_t* p = &out[(y * kIconSize + x) * 4];
      double centre = square_distance(x + 0.5, y + 0.5);
      if (cover > 0) {
        // Straight alpha: the colour is the average of the covered samples; a partly covered
        // edge pixel never falls below the shadow beneath it.
        double a = cover / (kSub * kSub);
        p[0] = static_cast<uint8_t>(std::lround(r / cover));
        p[1] = static_cast<uint8_t>(std::lround(g / cover));
        p[2] = static_cast<uint8_t>(std::lround(b / cover));
        p[3] = static_cast<uint8_t>(std::max<long>(kShadowAlpha, std::lround(a * 255)));
      } else if (centre <= 1.0) {
        p[3] = kShadowAlpha;  // black shadow, one pixel wide around the square
      }
    }
  }
  return out;
}

}  // namespace vrel
