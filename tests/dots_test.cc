// Grey page images reduced to the dots a receipt printer prints: the threshold and its bounds, rows
// packed eight dots a byte, and Floyd-Steinberg dithering that keeps the share of ink.
#include "agent/image/dots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using test::filled;

std::size_t count_dots(const DotImage& dots) {
  std::size_t n = 0;
  for (std::uint8_t b : dots.packed) n += static_cast<std::size_t>(std::popcount(b));
  return n;
}

TEST(Escpos, ThresholdIsClampedTo1Through254) {
  // One row of 8 greys, packed left to right in one byte.
  PageImage row = filled(8, 1, 0);
  const std::uint8_t greys[8] = {0, 1, 2, 158, 159, 160, 254, 255};
  std::copy(std::begin(greys), std::end(greys), row.pixels.begin());
  struct Case {
    int threshold;
    std::uint8_t packed;
  };
  const std::vector<Case> cases = {
      {-20, 0x80},                           // acts as 1: only pure black
      {0, 0x80},                             // acts as 1
      {1, 0x80},    {2, 0xC0}, {160, 0xF8},  // 159 prints, 160 does not
      {254, 0xFC},                           // everything but 254 and 255
      {255, 0xFC},                           // acts as 254
      {1000, 0xFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold));
    const DotImage dots = to_bilevel(row, c.threshold);
    EXPECT_EQ(dots.width, 8);
    EXPECT_EQ(dots.height, 1);
    EXPECT_EQ(dots.bytes_per_row, 1);
    EXPECT_THAT(dots.packed, ElementsAre(c.packed));
  }
}

TEST(Escpos, BilevelPacksRowsWithZeroFill) {
  // 13 x 3: a diagonal of black pixels; rows padded to 2 bytes with 0 bits.
  PageImage img = filled(13, 3, 255);
  img.pixels[0 * 13 + 0] = 0;
  img.pixels[1 * 13 + 7] = 0;
  img.pixels[1 * 13 + 8] = 0;
  img.pixels[2 * 13 + 12] = 0;
  const DotImage dots = to_bilevel(img);
  EXPECT_EQ(dots.bytes_per_row, 2);
  EXPECT_THAT(dots.packed, ElementsAre(0x80, 0x00, 0x01, 0x80, 0x00, 0x08));
  // An all-black page fills exactly the 13 columns of each row, never the fill bits.
  EXPECT_THAT(to_bilevel(filled(13, 2, 0)).packed, ElementsAre(0xFF, 0xF8, 0xFF, 0xF8));
  EXPECT_THAT(to_bilevel(filled(13, 2, 0), 160, true).packed, ElementsAre(0xFF, 0xF8, 0xFF, 0xF8));
}

TEST(Escpos, DitherKeepsTheShareOfInk) {
  // Error diffusion keeps the mean: the share of dots follows (255 - grey) / 255 closely, so losing
  // part of the error (a weight dropped, rounding that leaks) shows in light and dark fields.
  struct Case {
    std::uint8_t grey;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {0, 0.0},    // black stays all dots
      {255, 0.0},  // white gives none
      {128, 0.005}, {16, 0.005}, {64, 0.005}, {191, 0.005}, {230, 0.005}, {250, 0.005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("grey " + std::to_string(c.grey));
    const DotImage dots = to_bilevel(filled(203, 157, c.grey), 160, true);
    ASSERT_EQ(dots.bytes_per_row, 26);
    ASSERT_EQ(dots.packed.size(), 26u * 157);
    for (int y = 0; y < 157; ++y) ASSERT_EQ(dots.packed[y * 26 + 25] & 0x1F, 0) << "fill bits of row " << y;
    const double share = static_cast<double>(count_dots(dots)) / (203.0 * 157.0);
    EXPECT_NEAR(share, (255 - c.grey) / 255.0, c.tolerance);
  }
}

TEST(Escpos, DitherIgnoresTheThresholdAndMixesDotsLocally) {
  const PageImage grey = filled(64, 64, 128);
  EXPECT_EQ(to_bilevel(grey, 10, true).packed, to_bilevel(grey, 250, true).packed);
  // A plain threshold would make a uniform field all-or-nothing; dithering mixes within each row.
  const DotImage dots = to_bilevel(grey, 160, true);
  for (int y = 0; y < 64; ++y) {
    int row_dots = 0;
    for (int b = 0; b < 8; ++b) row_dots += std::popcount(dots.packed[y * 8 + b]);
    EXPECT_GT(row_dots, 16) << "row " << y;
    EXPECT_LT(row_dots, 48) << "row " << y;
  }
}

TEST(Escpos, DitherDiffusesWithTheFloydSteinbergWeights) {
  // grey = 96 + x + y on 12 x 4, worked through by hand: the inverted values run 159, 158, ... and a
  // value of 128 or more becomes a dot. Row 0 goes 159 dot (error -96, 7/16 = -42), 158 - 42 = 116
  // none (116, +50), 157 + 50 = 207 dot (-48, -21), 156 - 21 = 135 dot (-120, -52), 103 none (+45),
  // 199 dot (-56, -24), 129 dot (-126, -55), 97 none: 1011 0110. The later rows take their 3/16,
  // 5/16 and remainder shares as well; each error share is cut toward zero and the remainder goes
  // down-right, so a changed weight, cut-off or scan order gives other bytes.
  PageImage ramp = filled(12, 4, 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 12; ++x) ramp.pixels[y * 12 + x] = static_cast<std::uint8_t>(96 + x + y);
  }
  EXPECT_THAT(to_bilevel(ramp, 160, true).packed,
              ElementsAre(0xB6, 0xA0, 0xDA, 0xD0, 0x55, 0x60, 0xB6, 0xB0));
}

TEST(Escpos, DitherFollowsAGradient) {
  // A left-to-right ramp from black to white: the dots per column fall with the grey.
  PageImage ramp = filled(256, 64, 0);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 256; ++x) ramp.pixels[y * 256 + x] = static_cast<std::uint8_t>(x);
  }
  const DotImage dots = to_bilevel(ramp, 160, true);
  std::vector<int> per_quarter(4, 0);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 256; ++x) {
      if (dots.packed[y * 32 + x / 8] & (0x80 >> (x % 8))) ++per_quarter[x / 64];
    }
  }
  // Ideal ink per quarter of 64 x 64 pixels: 4096 x (255 - mean grey) / 255.
  const double ideal[4] = {3590.0, 2562.0, 1534.0, 506.0};
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE("quarter " + std::to_string(q));
    EXPECT_NEAR(per_quarter[q], ideal[q], 4096 * 0.03);
  }
}

}  // namespace
}  // namespace agent
