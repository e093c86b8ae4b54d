#pragma once
// Page images reduced to dots, one bit per printer dot: by a threshold or by Floyd-Steinberg
// diffusion, after the white columns of a left margin; a whole page at once, or row by row as its
// grey rows are made (the render workers' way, so that the grey page need not be held).

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/image/page.h"

namespace agent {

// A dot where grey < threshold (clamped to 1..254), or Floyd-Steinberg error diffusion with `dither`.
DotImage to_bilevel(const PageImage& img, int threshold = 160, bool dither = false);
// A page reduced to dots row by row, as its grey rows are made, so that the grey page need not be
// held: the same dots as to_dots. `out(y)` says where row y's (width + pad + 7) / 8 bytes go.
class DotRows {
 public:
  DotRows(int width, const DotRule& rule, std::function<std::uint8_t*(int y)> out);
  ~DotRows();
  DotRows(const DotRows&) = delete;
  DotRows& operator=(const DotRows&) = delete;
  // The next row, `width` pixels. With `stays`, the row stays where it is, unchanged, until
  // finish(); otherwise it may be gone once this returns.
  void row(const std::uint8_t* grey, bool stays = false);
  // For a caller that makes the rows itself: where the next row's `width` pixels are to be
  // written (behind the pad, in memory that stays until finish()), and then row_written().
  std::uint8_t* next_row();
  void row_written();
  // After the last row: the rows still held are reduced.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every row of the page, its pad included, reduced by `rule` into the packed row that
// `row_out(y)` points at.
void reduce_to_dots(const PageImage& img, const DotRule& rule, const std::function<std::uint8_t*(int y)>& row_out);
// A page of no dots, of the size that `rule` makes of a `width` x `height` page (its pad included).
DotImage blank_dots(int width, int height, const DotRule& rule);
// The page as `rule` reduces it, its pad included (width is the page's width plus the pad): the
// dots that a ticket's bands carry.
DotImage to_dots(const PageImage& img, const DotRule& rule);

}  // namespace agent
