// Fitting a page image to the printer's dot width (Lanczos through libswscale, and our own where
// libswscale can't): the sizes, the edges kept in place, and an image 0 pixels wide.
#include "agent/image/resize.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace agent {
namespace {

using test::filled;
using test::grey_at;
using test::payload_error;
using test::range_in;

TEST(Render, FitWidthSizes) {
  struct Case {
    int w, h, width_px;
    int height;
  };
  const std::vector<Case> cases = {
      {1152, 5, 576, 2},      // 2.5 goes to the even 2
      {1152, 7, 576, 4},      // 3.5 goes to 4
      {100, 1, 576, 6},       // 5.76
      {10000, 1, 576, 1},     // never 0 rows
      {1152, 3000, 576, 1500},
      {3, 2, 576, 384},
      {40000, 2, 576, 1},
      {40000, 1, 2, 1},       // reductions beyond libswscale's single pass
      {50000, 3, 576, 1},
      {1, 1, 7000, 7000},     // an enlargement libswscale refuses
      {1, 1, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.width_px));
    for (std::uint8_t value : {0, 200, 255}) {
      const PageImage out = fit_width(filled(c.w, c.h, value), c.width_px);
      EXPECT_EQ(out.width, c.width_px);
      EXPECT_EQ(out.height, c.height);
      ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.width_px) * c.height);
      EXPECT_EQ(range_in(out, 0, 0, out.width, out.height), std::make_pair(int{value}, int{value}));
    }
  }
}

TEST(Render, FitWidthKeepsEdgesInPlace) {
  // Black left half, white right half; a step across the middle after reducing and enlarging,
  // also at ratios where the resize falls back from libswscale.
  struct Case {
    int w, h, width_px;
  };
  for (const auto& c : std::vector<Case>{{1152, 40, 576}, {100, 10, 576}, {40000, 1, 2}, {40000, 1, 8}, {7, 3, 576}}) {
    SCOPED_TRACE(std::to_string(c.w) + " -> " + std::to_string(c.width_px));
    PageImage img = filled(c.w, c.h, 255);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w / 2; ++x) img.pixels[static_cast<std::size_t>(y) * c.w + x] = 0;
    const PageImage out = fit_width(img, c.width_px);
    const int mid = out.height / 2;
    EXPECT_LT(grey_at(out, 0, mid), 40);
    EXPECT_GT(grey_at(out, out.width - 1, mid), 215);
    // Left of the middle is darker than right of it, and the change is monotone on average.
    const int q1 = out.width / 4, q3 = out.width - 1 - out.width / 4;
    EXPECT_LT(grey_at(out, q1, mid), grey_at(out, q3, mid));
  }
}

TEST(Render, FitWidthUnchangedAndInvalid) {
  std::mt19937 random(3);
  PageImage img{576, 9, std::vector<std::uint8_t>(576 * 9)};
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(random());
  const PageImage same = fit_width(img, 576);
  EXPECT_EQ(same.width, 576);
  EXPECT_EQ(same.height, 9);
  EXPECT_EQ(same.pixels, img.pixels);
  EXPECT_EQ(payload_error([] { fit_width(PageImage{0, 10, {}}, 576); }), "Imagen inválida (ancho 0)");
}

}  // namespace
}  // namespace agent
