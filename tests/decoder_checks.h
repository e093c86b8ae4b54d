#pragma once
// Checks shared by the decoders' tests: a file decoded through the fast path and through Qt gives
// the same pages, or the same fault; a damaged file gives pages of the right shape or the opening
// message, never another failure or a crash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/render/render.h"

namespace agent::test {

struct Decoded {
  std::vector<PageImage> pages;
  std::string error;
};

inline Decoded decoded_by(const std::vector<std::uint8_t>& file, int width, ImageDecoders decoders) {
  Decoded d;
  try {
    d.pages = image_to_images(file, width, decoders);
  } catch (const PayloadError& e) {
    d.error = e.what();
  }
  return d;
}

// The same pages, pixel for pixel, or the same message.
inline void expect_fast_path_as_qt(const std::vector<std::uint8_t>& file, int width) {
  SCOPED_TRACE("at " + std::to_string(width) + " dots");
  const Decoded fast = decoded_by(file, width, ImageDecoders::fastest);
  const Decoded qt = decoded_by(file, width, ImageDecoders::qt_only);
  EXPECT_EQ(fast.error, qt.error);
  ASSERT_EQ(fast.pages.size(), qt.pages.size());
  for (std::size_t i = 0; i < fast.pages.size(); ++i) {
    EXPECT_EQ(fast.pages[i].width, qt.pages[i].width);
    EXPECT_EQ(fast.pages[i].height, qt.pages[i].height);
    EXPECT_TRUE(fast.pages[i].pixels == qt.pages[i].pixels);
  }
}

// Every damaged variant of a document ends in pages of the right shape or in a PayloadError
// with the opening message; no other failure, no crash. A PDF page that PDFium can't load or
// render may also fail as an internal error, when `page_failures` allows it.
template <typename Render>
void expect_pages_or_open_error(const std::vector<std::uint8_t>& good, const std::string& prefix, Render render,
                                bool page_failures = false) {
  using ::testing::AnyOf;
  using ::testing::StartsWith;
  std::mt19937 random(11);
  for (int variant = 0; variant < 150; ++variant) {
    SCOPED_TRACE(variant);
    std::vector<std::uint8_t> bad = good;
    const int flips = 1 + variant % 4;
    for (int f = 0; f < flips; ++f) bad[random() % bad.size()] = static_cast<std::uint8_t>(random());
    try {
      for (const PageImage& p : render(bad)) {
        EXPECT_EQ(p.width, 576);
        EXPECT_GE(p.height, 1);
        EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width) * p.height);
      }
    } catch (const PayloadError& e) {
      EXPECT_THAT(e.what(), AnyOf(StartsWith(prefix), StartsWith("El PDF no tiene páginas"),
                                  StartsWith("La página "), StartsWith("La imagen supera")));
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(page_failures) << e.what();
      EXPECT_THAT(e.what(), AnyOf(StartsWith("no se pudo cargar la página "),
                                  StartsWith("no se pudo rasterizar la página ")));
    }
  }
}

}  // namespace agent::test
