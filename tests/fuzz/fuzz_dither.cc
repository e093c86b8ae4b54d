// Dithering of any page: the ticket encoder's dots, with and without a left margin, against
// Floyd-Steinberg written out plainly. The first bytes choose the page's size and margin, the rest
// are its greys (repeated to fill it), so that narrow, wide, short and tall pages all come up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/print/escpos.h"
#include "tests/dither_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  if (size < 4) return 0;
  PageImage img;
  img.width = 1 + (data[0] | ((data[1] & 1) << 8));  // 1 to 512 dots
  img.height = 1 + data[2] % 80;                       // groups of thirty-two rows and the rest
  const int pad = data[3] % 10;
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height, 255);
  if (size > 4) {
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = data[4 + i % (size - 4)];
  }
  if (to_bilevel(img, 160, true).packed != plain_dither(img)) std::abort();
  // A margin is paper before each row, dithered with it.
  PageImage padded;
  padded.width = img.width + pad;
  padded.height = img.height;
  padded.pixels.assign(static_cast<std::size_t>(padded.width) * padded.height, 255);
  for (int y = 0; y < img.height; ++y) {
    std::copy_n(img.pixels.begin() + static_cast<std::ptrdiff_t>(y) * img.width, img.width,
                padded.pixels.begin() + static_cast<std::ptrdiff_t>(y) * padded.width + pad);
  }
  if (raster(img, 160, true, pad) != raster(padded, 160, true, 0)) std::abort();
  return 0;
}
