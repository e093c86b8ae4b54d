#include "agent/grey.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace agent {
namespace {

// The pixel rule in plain arithmetic: BT.601 luma, truncated, of the colour over white.
std::uint8_t expected_grey(std::uint32_t c, bool premultiplied) {
  const unsigned a = c >> 24;
  unsigned ch[3] = {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF};
  for (unsigned& v : ch) {
    v = premultiplied ? std::min(255u, v + (255 - a)) : (v * a + 255 * (255 - a) + 127) / 255;
  }
  return static_cast<std::uint8_t>((299 * ch[0] + 587 * ch[1] + 114 * ch[2]) / 1000);
}

TEST(Grey, EveryRowLengthFollowsThePixelRule) {
  // The conversions run in vector blocks with a rest: lengths below, at and past a block, each
  // with random colours and alphas (premultiplied ones with no channel above alpha).
  std::mt19937 random(7);
  for (const std::size_t n : {1u, 7u, 8u, 15u, 16u, 31u, 33u, 576u, 577u, 1001u, 65536u}) {
    for (const bool premultiplied : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (premultiplied ? " premultiplied" : " straight"));
      std::vector<std::uint32_t> words(n);
      for (std::uint32_t& w : words) {
        w = random();
        if (premultiplied) {
          const unsigned a = w >> 24;
          w = (a << 24) | ((((w >> 16) & 0xFF) * a / 255) << 16) | ((((w >> 8) & 0xFF) * a / 255) << 8) |
              ((w & 0xFF) * a / 255);
        }
      }
      std::vector<std::uint8_t> out(n + 1, 0xAB);
      if (premultiplied) {
        grey_from_argb32_premultiplied(words.data(), n, out.data());
      } else {
        grey_from_argb32(words.data(), n, out.data());
      }
      int wrong = 0;
      for (std::size_t x = 0; x < n; ++x) {
        const std::uint8_t want = expected_grey(words[x], premultiplied);
        if (out[x] != want && ++wrong <= 3) {
          ADD_FAILURE() << "pixel " << x << " (0x" << std::hex << words[x] << std::dec << "): " << int(out[x])
                        << " instead of " << int(want);
        }
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(out.back(), 0xAB) << "written past the row";
    }
  }
}

}  // namespace
}  // namespace agent
