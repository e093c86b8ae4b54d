#pragma once
// Checks shared by the fast decoders' tests: a file decoded through the fast path and through Qt
// gives the same pages, or the same fault.

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace agent::test
