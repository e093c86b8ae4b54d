#pragma once
// What the printing tests send and run: every byte value in a pattern, page images whose greys
// change from pixel to pixel, and the output of a program that has to run to success.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/image/page.h"
#include "agent/os/os.h"

namespace agent::test {

// Every byte value, ESC/POS control bytes and NULs included, in a pattern that shows shifts.
inline std::vector<std::uint8_t> every_byte(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
  return v;
}

// A page image of `w` x `h` whose greys rise along the rows and the columns, shifted by `seed`.
inline PageImage page(int w, int h, int seed = 0) {
  PageImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      img.pixels[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint8_t>((x * 3 + y * 5 + seed) & 0xFF);
  }
  return img;
}

// The standard output of `cmd`, which has to end with status 0 within 30 s.
inline std::string run_text(const std::vector<std::string>& cmd) {
  const ProcessResult r = run_process(cmd, std::chrono::seconds(30));
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::exited);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace agent::test
