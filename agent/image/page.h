#pragma once
// The page images every layer above passes around: a greyscale page exactly as wide as the
// printer's dot width, and the same page reduced to one bit per dot, with the rule that reduces it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace agent {

// 8-bit greyscale raster, row-major, 0 black to 255 white; pixels.size() == width * height.
struct PageImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The tallest page image the agent makes, in pixels at the dot width.
inline constexpr int MAX_HEIGHT_PX = 32000;

// The bytes of a packed row of `width` dots.
constexpr int dot_row_bytes(int width) { return (width > 0 ? width + 7 : 0) / 8; }

// A page reduced to one bit per pixel, packed MSB first, rows padded to whole bytes; 1 = dot.
struct DotImage {
  int width = 0;
  int height = 0;
  int bytes_per_row = 0;
  std::vector<std::uint8_t> packed;
  std::uint8_t* row(int y) { return packed.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(bytes_per_row); }
};

// How a page's grey becomes dots: `left_pad` white columns at its left, then a dot where grey <
// threshold (clamped to 1..254), or Floyd-Steinberg error diffusion over the widened rows with
// `dither`.
struct DotRule {
  int threshold = 160;
  bool dither = false;
  int left_pad = 0;
};

}  // namespace agent
