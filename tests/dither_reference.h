#pragma once
// Floyd-Steinberg written out plainly over a whole-page error array: the rule the ticket follows,
// pixel by pixel, with no shortcut. The tests and the dithering fuzz target hold the encoder to it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/render/render.h"

namespace agent {

inline std::vector<std::uint8_t> plain_dither(const PageImage& img) {
  const int w = img.width, h = img.height, bpr = (w + 7) / 8;
  std::vector<int> err(static_cast<std::size_t>(w) * (h + 1), 0);
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(bpr) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = 255 - img.pixels[y * w + x] + err[y * w + x];
      const bool dot = v >= 128;
      if (dot) packed[y * bpr + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      const int e = v - (dot ? 255 : 0);
      const int e7 = e * 7 / 16, e3 = e * 3 / 16, e5 = e * 5 / 16, e1 = e - e7 - e3 - e5;
      if (x + 1 < w) err[y * w + x + 1] += e7;
      if (x > 0) err[(y + 1) * w + x - 1] += e3;
      err[(y + 1) * w + x] += e5;
      if (x + 1 < w) err[(y + 1) * w + x + 1] += e1;
    }
  }
  return packed;
}

}  // namespace agent
