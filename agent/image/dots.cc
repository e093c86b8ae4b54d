#include "agent/image/dots.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "agent/image/dither.h"

namespace agent {

namespace {

int clamp_threshold(int threshold) { return std::clamp(threshold, 1, 254); }

// Eight flags of 0 or 1, the first in the lowest byte of `flags`, as one byte with the first flag
// in its most significant bit. The multiplier moves flag k to bit 63 - k; no two partial products
// meet, so nothing carries into the top byte.
inline std::uint8_t pack_flags(std::uint64_t flags) {
  return static_cast<std::uint8_t>((flags * 0x8040201008040201ULL) >> 56);
}

// One row, eight pixels per byte, leftmost pixel in the most significant bit: 1 where grey < t.
// The comparisons are made a block at a time into flags, a loop the compiler turns into vector
// code, and each eight flags are then packed at once.
void threshold_row(const std::uint8_t* row, int width, unsigned t, std::uint8_t* out) {
  constexpr int BLOCK = 64;
  std::uint8_t flags[BLOCK];
  const auto limit = static_cast<std::uint8_t>(std::min(t, 255u));
  int x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + BLOCK <= width; x += BLOCK) {
      for (int k = 0; k < BLOCK; ++k) flags[k] = row[x + k] < limit ? 1 : 0;
      for (int b = 0; b < BLOCK / 8; ++b) {
        std::uint64_t word;
        std::memcpy(&word, flags + 8 * b, sizeof word);
        out[(x >> 3) + b] = pack_flags(word);
      }
    }
  }
  for (; x + 8 <= width; x += 8) {
    unsigned v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 1) | static_cast<unsigned>(row[x + k] < limit);
    out[x >> 3] = static_cast<std::uint8_t>(v);
  }
  const int rest = width - x;
  if (rest != 0) {
    unsigned v = 0;
    for (int k = 0; k < rest; ++k) v = (v << 1) | static_cast<unsigned>(row[x + k] < limit);
    out[x >> 3] = static_cast<std::uint8_t>(v << (8 - rest));
  }
}

}  // namespace

// The rows as the reduction sees them: `left_pad` white columns, then the page's row. A row with
// no pad that stays is used where it is; others are copied into (or made in) scratch rows that
// stay in cache, so the widened page never exists as a whole. The ditherer takes its rows
// thirty-two at a time; the threshold one at a time.
struct DotRows::State {
  State(int width, const DotRule& rule, std::function<std::uint8_t*(int y)> out)
      : page_width(std::max(width, 0)),
        pad(std::max(rule.left_pad, 0)),
        padded_width(page_width + pad),
        threshold(static_cast<unsigned>(clamp_threshold(rule.threshold))),
        row_out(std::move(out)) {
    if (rule.dither) ditherer.emplace(padded_width);
    scratch.assign(static_cast<std::size_t>(padded_width) * (rule.dither ? Ditherer::ROWS : 1), 255);
  }
  const int page_width, pad, padded_width;
  const unsigned threshold;
  std::function<std::uint8_t*(int y)> row_out;
  std::optional<Ditherer> ditherer;
  std::vector<std::uint8_t> scratch;  // the rows held, or the one row, with the pad white in each
  const std::uint8_t* held[Ditherer::ROWS] = {};
  int count = 0;  // rows held for the ditherer
  int y = 0;      // rows taken

  // The scratch row the next row goes to, at its start.
  std::uint8_t* slot() { return scratch.data() + static_cast<std::size_t>(count) * static_cast<std::size_t>(padded_width); }

  // Row y of the padded page, which stays where it is until the rows held are diffused.
  void take(const std::uint8_t* row) {
    const int y_now = y++;
    if (!ditherer) {
      threshold_row(row, padded_width, threshold, row_out(y_now));
      return;
    }
    held[count++] = row;
    if (count == Ditherer::ROWS) diffuse();
  }

  void diffuse() {
    std::uint8_t* out[Ditherer::ROWS];
    for (int k = 0; k < count; ++k) out[k] = row_out(y - count + k);
    ditherer->rows(count, held, out);
    count = 0;
  }
};

DotRows::DotRows(int width, const DotRule& rule, std::function<std::uint8_t*(int y)> out)
    : state_(std::make_unique<State>(width, rule, std::move(out))) {}

DotRows::~DotRows() = default;

void DotRows::row(const std::uint8_t* grey, bool stays) {
  State& s = *state_;
  if (s.padded_width <= 0) {
    ++s.y;
    return;
  }
  if (s.pad > 0 || (s.ditherer && !stays)) {
    std::memcpy(next_row(), grey, static_cast<std::size_t>(s.page_width));
    row_written();
    return;
  }
  s.take(grey);
}

std::uint8_t* DotRows::next_row() { return state_->slot() + state_->pad; }

void DotRows::row_written() {
  State& s = *state_;
  if (s.padded_width <= 0) {
    ++s.y;
    return;
  }
  s.take(s.slot());
}

void DotRows::finish() {
  State& s = *state_;
  if (s.ditherer && s.count > 0 && s.padded_width > 0) s.diffuse();
}

void reduce_to_dots(const PageImage& img, const DotRule& rule, const std::function<std::uint8_t*(int y)>& row_out) {
  if (img.width + std::max(rule.left_pad, 0) <= 0 || img.height <= 0) return;
  DotRows rows(img.width, rule, row_out);
  for (int y = 0; y < img.height; ++y) rows.row(img.pixels.data() + static_cast<std::size_t>(y) * img.width, true);
  rows.finish();
}

DotImage to_bilevel(const PageImage& img, int threshold, bool dither) { return to_dots(img, {threshold, dither, 0}); }

DotImage blank_dots(int width, int height, const DotRule& rule) {
  DotImage dots;
  dots.width = std::max(width + std::max(rule.left_pad, 0), 0);
  dots.height = std::max(height, 0);
  dots.bytes_per_row = dot_row_bytes(dots.width);
  dots.packed.resize(static_cast<std::size_t>(dots.bytes_per_row) * static_cast<std::size_t>(dots.height));
  return dots;
}

DotImage to_dots(const PageImage& img, const DotRule& rule) {
  DotImage dots = blank_dots(img.width, img.height, rule);
  reduce_to_dots(img, rule, [&](int y) { return dots.row(y); });
  return dots;
}

}  // namespace agent
