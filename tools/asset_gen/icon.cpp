#include "icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace zelvo::asset_gen {
namespace {

constexpr int kSamples = 4;  // per axis: 16 samples a pixel
constexpr double kCorner = 112;

struct Point {
  double x, y;
};

bool inside_rounded_square(double x, double y) {
  const double size = kIconSize;
  const double cx = std::clamp(x, kCorner, size - kCorner);
  const double cy = std::clamp(y, kCorner, size - kCorner);
  const double dx = x - cx, dy = y - cy;
  return x >= 0 && y >= 0 && x <= size && y <= size && dx * dx + dy * dy <= kCorner * kCorner;
}

// Convex polygon given counter-clockwise in screen space (y down).
template <std::size_t N>
bool inside_convex(const std::array<Point, N>& poly, double x, double y) {
  for (std::size_t i = 0; i < N; ++i) {
    const Point& a = poly[i];
    const Point& b = poly[(i + 1) % N];
    if ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x) < 0) return false;
  }
  return true;
}

bool inside_glyph(double x, double y) {
  constexpr std::array<Point, 4> top{{{136, 120}, {376, 120}, {376, 176}, {136, 176}}};
  constexpr std::array<Point, 4> bottom{{{136, 336}, {376, 336}, {376, 392}, {136, 392}}};
  constexpr std::array<Point, 4> stroke{{{310, 176}, {376, 176}, {202, 336}, {136, 336}}};
  return inside_convex(top, x, y) || inside_convex(bottom, x, y) || inside_convex(stroke, x, y);
}

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

std::vector<std::uint8_t> draw_default_icon() {
  std::vector<std::uint8_t> rgba(std::size_t{kIconSize} * kIconSize * 4);
  for (std::uint32_t py = 0; py < kIconSize; ++py) {
    // Indigo, lighter at the top.
    const double t = static_cast<double>(py) / (kIconSize - 1);
    const double bg_r = 99 + (55 - 99) * t, bg_g = 102 + (48 - 102) * t, bg_b = 241 + (163 - 241) * t;
    for (std::uint32_t px = 0; px < kIconSize; ++px) {
      int shape = 0, glyph = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          if (!inside_rounded_square(x, y)) continue;
          ++shape;
          if (inside_glyph(x, y)) ++glyph;
        }
      }
      std::uint8_t* p = &rgba[(std::size_t{py} * kIconSize + px) * 4];
      if (shape == 0) continue;  // fully transparent
      const double g = static_cast<double>(glyph) / shape;
      p[0] = channel(bg_r + (255 - bg_r) * g);
      p[1] = channel(bg_g + (255 - bg_g) * g);
      p[2] = channel(bg_b + (255 - bg_b) * g);
      p[3] = channel(255.0 * shape / (kSamples * kSamples));
    }
  }
  return rgba;
}

}  // namespace zelvo::asset_gen
