#include "agent/app/icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/base/text.h"

namespace agent {
namespace {

// The icon: a printer drawn with solid fills, later shapes over earlier ones. Coordinates are for
// 64 x 64 and include both corners.

struct Rgba {
  std::uint8_t r, g, b, a;
};
constexpr Rgba DARK{15, 27, 61, 255};   // #0F1B3D
constexpr Rgba BLUE{31, 94, 255, 255};  // #1F5EFF
constexpr Rgba WHITE{255, 255, 255, 255};

enum class ShapeKind { rectangle, rounded_rectangle, line };
struct Shape {
  ShapeKind kind;
  int x0, y0, x1, y1;
  int radius;
  Rgba colour;
};

constexpr Shape ICON_SHAPES[] = {
    {ShapeKind::rounded_rectangle, 2, 2, 62, 62, 14, DARK},   // tile
    {ShapeKind::rectangle, 20, 10, 44, 26, 0, WHITE},         // sheet entering at the top
    {ShapeKind::rounded_rectangle, 10, 24, 54, 44, 5, BLUE},  // printer body
    {ShapeKind::rectangle, 20, 38, 44, 54, 0, WHITE},         // ticket leaving the body
    {ShapeKind::line, 24, 44, 40, 44, 0, DARK},               // first text line
    {ShapeKind::line, 24, 49, 36, 49, 0, DARK},               // second, shorter text line
};
constexpr int BASE_SIZE = 64;
constexpr int BASE_LINE_WIDTH = 2;

void put(IconImage& img, int x, int y, Rgba c) {
  if (x < 0 || y < 0 || x >= img.size || y >= img.size) return;
  std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * img.size + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void fill_rectangle(IconImage& img, int x0, int y0, int x1, int y1, Rgba c) {
  for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y) {
    for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) put(img, x, y, c);
  }
}

// Each corner is a quarter circle of radius r whose centre lies r pixels inside both edges; a
// pixel belongs to the shape when its distance to the nearest centre is at most r.
void fill_rounded_rectangle(IconImage& img, int x0, int y0, int x1, int y1, int r, Rgba c) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  r = std::clamp(r, 0, std::min(x1 - x0, y1 - y0) / 2);
  const int left = x0 + r, right = x1 - r, top = y0 + r, bottom = y1 - r;
  for (int y = y0; y <= y1; ++y) {
    const int dy = std::max({top - y, 0, y - bottom});
    for (int x = x0; x <= x1; ++x) {
      const int dx = std::max({left - x, 0, x - right});
      if (dx * dx + dy * dy <= r * r) put(img, x, y, c);
    }
  }
}

// A line `width` pixels thick. Horizontal and vertical lines are exact bands of that many rows or
// columns around the given coordinate; any other direction covers the pixels whose centres lie
// within half the width of the segment.
void draw_line(IconImage& img, int x0, int y0, int x1, int y1, int width, Rgba c) {
  const int before = width / 2;
  if (y0 == y1) {
    fill_rectangle(img, x0, y0 - before, x1, y0 - before + width - 1, c);
    return;
  }
  if (x0 == x1) {
    fill_rectangle(img, x0 - before, y0, x0 - before + width - 1, y1, c);
    return;
  }
  const double dx = x1 - x0, dy = y1 - y0, length2 = dx * dx + dy * dy;
  const double half = width / 2.0;
  for (int y = std::min(y0, y1) - width; y <= std::max(y0, y1) + width; ++y) {
    for (int x = std::min(x0, x1) - width; x <= std::max(x0, x1) + width; ++x) {
      const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / length2, 0.0, 1.0);
      const double ex = x0 + t * dx - x, ey = y0 + t * dy - y;
      if (ex * ex + ey * ey <= half * half) put(img, x, y, c);
    }
  }
}

}  // namespace

IconImage make_icon_image(int size) {
  if (size <= 0) throw std::invalid_argument("icon size must be positive: " + std::to_string(size));
  IconImage img;
  img.size = size;
  img.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const double scale = static_cast<double>(size) / BASE_SIZE;
  auto at = [scale](int v) { return static_cast<int>(round_half_even(v * scale)); };
  const int line_width = std::max(1, static_cast<int>(std::floor(BASE_LINE_WIDTH * scale)));
  for (const Shape& s : ICON_SHAPES) {
    switch (s.kind) {
      case ShapeKind::rectangle:
        fill_rectangle(img, at(s.x0), at(s.y0), at(s.x1), at(s.y1), s.colour);
        break;
      case ShapeKind::rounded_rectangle:
        fill_rounded_rectangle(img, at(s.x0), at(s.y0), at(s.x1), at(s.y1), at(s.radius), s.colour);
        break;
      case ShapeKind::line:
        draw_line(img, at(s.x0), at(s.y0), at(s.x1), at(s.y1), line_width, s.colour);
        break;
    }
  }
  return img;
}

}  // namespace agent
