#include "agent/image/grey.h"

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

// The three ways the conversions take a pixel: 0xAARRGGBB words with straight or premultiplied
// alpha, and R, G, B, A bytes.
enum class Layout { argb, premultiplied, rgba };

TEST(Grey, EveryRowLengthAndRunOfAlphasFollowsThePixelRule) {
  // The conversions run in vector blocks with a rest, and take blocks that are all transparent,
  // all white paper, all black ink or all opaque a shorter way: lengths below, at and past a
  // block, each with alphas at random or in runs of 0, of 255 and of other values, runs of opaque
  // white and runs of black at any alpha, each with now and then a pixel one step off (runs of 1
  // to 200 pixels, so that they meet blocks at every offset), and random colours (premultiplied
  // ones with no channel above alpha, so none where alpha is 0).
  std::mt19937 random(7);
  constexpr unsigned WHITE = 256;  // an alpha of 255 with white, or nearly white, colour
  constexpr unsigned INK = 257;    // black, or nearly black, at a random alpha
  const auto alphas = [&](std::size_t n, bool in_runs) {
    std::vector<unsigned> out;
    while (out.size() < n) {
      const unsigned kind = random() % 5;
      const std::size_t run = in_runs ? 1 + random() % 200 : 1;
      for (std::size_t k = 0; k < run && out.size() < n; ++k) {
        out.push_back(!in_runs       ? random() & 0xFF
                      : kind == 0 ? 0
                      : kind == 1 ? 255
                      : kind == 2 ? WHITE
                      : kind == 3 ? INK
                                  : random() & 0xFF);
      }
    }
    return out;
  };
  for (const std::size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 33u, 576u, 577u, 1001u, 65536u}) {
    for (const bool in_runs : {false, true}) {
      for (const Layout layout : {Layout::argb, Layout::premultiplied, Layout::rgba}) {
        const bool premultiplied = layout == Layout::premultiplied;
        SCOPED_TRACE(std::to_string(n) + (in_runs ? " in runs" : " at random") + " layout " +
                     std::to_string(static_cast<int>(layout)));
        std::vector<std::uint32_t> words(n);
        const std::vector<unsigned> a = alphas(n, in_runs);
        for (std::size_t x = 0; x < n; ++x) {
          if (a[x] == WHITE) {
            words[x] = random() % 50 == 0 ? 0xFFFFFFFFu ^ (1u << (random() % 24)) : 0xFFFFFFFFu;
            continue;
          }
          if (a[x] == INK) {
            const std::uint32_t alpha = random() & 0xFF;
            // Now and then one channel is not black (no more than alpha when premultiplied).
            const bool off = random() % 50 == 0 && alpha > 0;
            const std::uint32_t value = off ? 1 + random() % (premultiplied ? alpha : 255) : 0;
            words[x] = (alpha << 24) | (value << (8 * (random() % 3)));
            continue;
          }
          std::uint32_t w = (random() & 0xFFFFFF) | (a[x] << 24);
          if (premultiplied) {
            w = (a[x] << 24) | ((((w >> 16) & 0xFF) * a[x] / 255) << 16) | ((((w >> 8) & 0xFF) * a[x] / 255) << 8) |
                ((w & 0xFF) * a[x] / 255);
          }
          words[x] = w;
        }
        std::vector<std::uint8_t> out(n + 1, 0xAB);
        switch (layout) {
          case Layout::argb: grey_from_argb32(words.data(), n, out.data()); break;
          case Layout::premultiplied: grey_from_argb32_premultiplied(words.data(), n, out.data()); break;
          case Layout::rgba: {
            std::vector<std::uint8_t> bytes;
            for (const std::uint32_t w : words) {
              for (const int shift : {16, 8, 0, 24}) bytes.push_back(static_cast<std::uint8_t>(w >> shift));
            }
            grey_from_rgba8888(bytes.data(), n, out.data());
            break;
          }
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
}

}  // namespace
}  // namespace agent
