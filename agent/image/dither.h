#pragma once
// Floyd-Steinberg error diffusion of grey rows into rows of dots, for printers that only print a
// dot or none.

#include <cstdint>
#include <vector>

namespace agent {

// Over the inverted page (255 - grey, so ink is high), scanning every row left to right. Errors are
// whole grey steps; each is split 7/16 right, 3/16 down-left, 5/16 down and the remainder (about
// 1/16) down-right, so no error is lost to rounding. A value of 128 or more becomes a dot. Error
// pushed past the left or right edge is dropped.
class Ditherer {
 public:
  // Rows diffused together: a caller that hands over this many at a time gets the fast path.
  static constexpr int ROWS = 32;

  explicit Ditherer(int width);

  // Diffuses the next `count` rows (1 to ROWS) of the page: grey[k], `width` pixels, into out[k],
  // (width + 7) / 8 bytes with the leftmost pixel in the most significant bit and 1 for a dot.
  void rows(int count, const std::uint8_t* const* grey, std::uint8_t* const* out);

 private:
  void one_row(const std::uint8_t* grey, std::uint8_t* out);
  void group_rows(const std::uint8_t* const* grey, std::uint8_t* const* out);

  int width_;
  // The error that the last row diffused sends to each column of the next one, and the next
  // row's; index 0 and width + 1 are spill slots for error pushed past the edges.
  std::vector<int> above_, below_;
  std::vector<std::uint8_t> skewed_;  // group_rows: the grey of each step, one per row
  std::vector<std::uint8_t> dots_;    // group_rows: the dot of each step, one per row
  std::vector<std::uint8_t> padded_;  // group_rows: the rows with paper on both sides
  std::vector<std::uint8_t> packed_;  // group_rows: the dots of eight steps, one byte per row
};

}  // namespace agent
