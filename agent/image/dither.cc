#include "agent/image/dither.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agent/base/cpu.h"

namespace agent {

namespace {

#if defined(__GNUC__)
#define DITHER_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define DITHER_ALWAYS_INLINE inline
#endif

// Shares of error e, each cut toward zero as C's division does; the remainder goes down-right.
struct Shares {
  int e7, e3, e5, e1;
};
constexpr Shares shares(int e) {
  const int e7 = e * 7 / 16, e3 = e * 3 / 16, e5 = e * 5 / 16;
  return {e7, e3, e5, e - e7 - e3 - e5};
}

// Every error is within +-127: the shares that reach one pixel come from four different pixels and
// add up to at most 127 either way, so a value is 255 - grey +- 127, and its error again +-127.
// Sixteen bits hold every step of the work.
constexpr int MAX_ERROR = 127;
constexpr bool errors_stay_bounded() {
  int most[4] = {0, 0, 0, 0};
  for (int e = -MAX_ERROR; e <= MAX_ERROR; ++e) {
    const Shares s = shares(e);
    const int each[4] = {s.e7, s.e3, s.e5, s.e1};
    for (int k = 0; k < 4; ++k) most[k] = std::max(most[k], each[k] < 0 ? -each[k] : each[k]);
  }
  for (int v = -MAX_ERROR; v <= 255 + MAX_ERROR; ++v) {
    const int e = v >= 128 ? v - 255 : v;
    if (e < -MAX_ERROR || e > MAX_ERROR) return false;
  }
  return most[0] + most[1] + most[2] + most[3] <= MAX_ERROR;
}
static_assert(errors_stay_bounded());

// Thirty-two rows are diffused together, one in each lane of two vectors of sixteen, each row two
// columns behind the row above it. A pixel needs the pixel before it in its row and, from the row
// above, the error of the columns up to the one to its right: with that lag the row above has just
// finished the column that the row below takes next, and every lane's step is the same
// arithmetic. A step waits on the step before (a lane takes what the lane above sent down), a
// chain longer than the step's work: the two vectors' chains run side by side, each taking from
// the other only what the step before left.
using Lanes = std::int16_t __attribute__((vector_size(32)));
using Bytes = std::uint8_t __attribute__((vector_size(16)));
constexpr int VECTOR_LANES = 16;
constexpr int VECTORS = 2;
constexpr int LANES = VECTOR_LANES * VECTORS;
static_assert(LANES == Ditherer::ROWS);
constexpr int LAG = 2;

// The steps of one group: steps[s][k] is the grey of row k at column s - LAG * k (255 outside
// the row); dots[s][k] gets 1 where that pixel became a dot. `above` is the error the row before
// the group sends to each column (index x + 1), `below` gets the error the group's last row sends.
DITHER_ALWAYS_INLINE void diffuse_steps(int width, int steps, const std::uint8_t* grey, std::uint8_t* dots,
                                        const int* above, int* below) {
  const Lanes zero{}, one = zero + 1, w = zero + static_cast<std::int16_t>(width);
  Lanes x[VECTORS];  // each lane's column at this step
  for (int h = 0; h < VECTORS; ++h) {
    for (int k = 0; k < VECTOR_LANES; ++k) x[h][k] = static_cast<std::int16_t>(-LAG * (VECTOR_LANES * h + k));
  }
  Lanes carry[VECTORS] = {}, e5_prev[VECTORS] = {}, e1_prev[VECTORS] = {}, e1_prev2[VECTORS] = {};
  Lanes from_above[VECTORS] = {};  // the error that reached each lane's pixel from the row above
  from_above[0][0] = static_cast<std::int16_t>(above[1]);
  for (int s = 0; s < steps; ++s) {
    Lanes down[VECTORS];
    for (int h = 0; h < VECTORS; ++h) {
      Bytes grey_bytes;
      std::memcpy(&grey_bytes, grey + static_cast<std::ptrdiff_t>(s) * LANES + VECTOR_LANES * h, sizeof grey_bytes);
      const Lanes g = __builtin_convertvector(grey_bytes, Lanes);
      const Lanes v = 255 - g + from_above[h] + carry[h];
      const Lanes dot = v >= 128;  // all ones or zero
      const Lanes e = v - (dot & 255);
      // Sixteenths cut toward zero, as C's division: negative ones rounded up by adding 15 first.
      const Lanes t7 = (e << 3) - e, t5 = (e << 2) + e, t3 = (e << 1) + e;
      const Lanes e7 = (t7 + ((t7 >> 15) & 15)) >> 4;
      const Lanes e5 = (t5 + ((t5 >> 15) & 15)) >> 4;
      Lanes e3 = (t3 + ((t3 >> 15) & 15)) >> 4;
      const Lanes e1 = e - e7 - e3 - e5;
      const Lanes started = x[h] >= zero;
      // One step past its last column a lane has nothing of its own to send below: what reaches
      // the last column of the row below is then complete.
      e3 &= ~(x[h] == w);
      // The error for column x - 1 of the row below: 3/16 from x, 5/16 from x - 1, the rest from x - 2.
      down[h] = e3 + e5_prev[h] + e1_prev2[h];
      // A lane that has not started keeps no error; one past its row's end sends nothing used.
      carry[h] = e7 & started;
      e1_prev2[h] = e1_prev[h];
      e1_prev[h] = e1 & started;
      e5_prev[h] = e5 & started;
      const Bytes kept = __builtin_convertvector(dot & started & (x[h] < w) & one, Bytes);
      std::memcpy(dots + static_cast<std::ptrdiff_t>(s) * LANES + VECTOR_LANES * h, &kept, sizeof kept);
      x[h] += 1;
    }
    // The last row's share for the row after the group, up to its last column.
    const int last_x = s - LAG * (LANES - 1);
    if (last_x >= 0 && last_x <= width) below[last_x] = down[VECTORS - 1][VECTOR_LANES - 1];  // column last_x - 1
    // Next step: each lane's pixel gets from the row above what the lane above just sent down;
    // the first lane reads the row before the group.
    const int next = s + 1 < width ? above[s + 2] : 0;
    from_above[0] = __builtin_shufflevector(down[0], zero + static_cast<std::int16_t>(next), 16, 0, 1, 2, 3, 4, 5, 6,
                                            7, 8, 9, 10, 11, 12, 13, 14);
    for (int h = 1; h < VECTORS; ++h) {
      from_above[h] = __builtin_shufflevector(down[h], down[h - 1], 31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    }
  }
}

void diffuse_steps_baseline(int width, int steps, const std::uint8_t* grey, std::uint8_t* dots, const int* above,
                            int* below) {
  diffuse_steps(width, steps, grey, dots, above, below);
}

#if AGENT_X86
[[gnu::target("avx2")]] void diffuse_steps_avx2(int width, int steps, const std::uint8_t* grey, std::uint8_t* dots,
                                                const int* above, int* below) {
  diffuse_steps(width, steps, grey, dots, above, below);
}
#endif

void run_steps(int width, int steps, const std::uint8_t* grey, std::uint8_t* dots, const int* above, int* below) {
#if AGENT_X86
  if (has_avx2()) return diffuse_steps_avx2(width, steps, grey, dots, above, below);
#endif
  diffuse_steps_baseline(width, steps, grey, dots, above, below);
}

// to[i * stride + k] = from[k][i], for i and k from 0 to 15.
void transpose16(const std::uint8_t* const* from, std::uint8_t* to, std::size_t stride) {
#if defined(__SSE2__)
  __m128i a[16], b[16];
  for (int k = 0; k < 16; ++k) a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from[k]));
  // Bytes of rows 2j and 2j+1 side by side, then pairs of pairs, fours, and eights.
  for (int j = 0; j < 8; ++j) {
    b[2 * j] = _mm_unpacklo_epi8(a[2 * j], a[2 * j + 1]);
    b[2 * j + 1] = _mm_unpackhi_epi8(a[2 * j], a[2 * j + 1]);
  }
  for (int q = 0; q < 4; ++q) {  // rows 4q to 4q + 3
    a[4 * q] = _mm_unpacklo_epi16(b[4 * q], b[4 * q + 2]);
    a[4 * q + 1] = _mm_unpackhi_epi16(b[4 * q], b[4 * q + 2]);
    a[4 * q + 2] = _mm_unpacklo_epi16(b[4 * q + 1], b[4 * q + 3]);
    a[4 * q + 3] = _mm_unpackhi_epi16(b[4 * q + 1], b[4 * q + 3]);
  }
  for (int h = 0; h < 2; ++h) {  // rows 8h to 8h + 7
    for (int j = 0; j < 4; ++j) {
      b[8 * h + 2 * j] = _mm_unpacklo_epi32(a[8 * h + j], a[8 * h + 4 + j]);
      b[8 * h + 2 * j + 1] = _mm_unpackhi_epi32(a[8 * h + j], a[8 * h + 4 + j]);
    }
  }
  for (int j = 0; j < 8; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (2 * j) * stride), _mm_unpacklo_epi64(b[j], b[8 + j]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (2 * j + 1) * stride), _mm_unpackhi_epi64(b[j], b[8 + j]));
  }
#else
  for (int k = 0; k < 16; ++k) {
    for (int i = 0; i < 16; ++i) to[i * stride + k] = from[k][i];
  }
#endif
}

}  // namespace

Ditherer::Ditherer(int width)
    : width_(std::max(width, 0)),
      above_(static_cast<std::size_t>(width_) + 2, 0),
      below_(static_cast<std::size_t>(width_) + 2, 0) {}

void Ditherer::rows(int count, const std::uint8_t* const* grey, std::uint8_t* const* out) {
  if (width_ == 0) return;
  if (count == ROWS) return group_rows(grey, out);
  for (int k = 0; k < count; ++k) one_row(grey[k], out[k]);
}

void Ditherer::one_row(const std::uint8_t* grey, std::uint8_t* out) {
  const int* in_err = above_.data() + 1;
  int* out_err = below_.data() + 1;  // index -1 and width are spill slots
  int carry = 0;                     // the 7/16 from the pixel to the left
  int e5_prev = 0;                   // 5/16 of the previous pixel, due below it
  int e1_prev2 = 0;                  // remainder of the pixel two back, due below-right of it
  int e1_prev = 0;
  unsigned bits = 0;
  for (int x = 0; x < width_; ++x) {
    const int v = 255 - grey[x] + in_err[x] + carry;
    const int dot = v >= 128 ? 1 : 0;
    const Shares s = shares(v - (dot ? 255 : 0));
    carry = s.e7;
    // Column x-1 of the next row is complete now: 3/16 from x, 5/16 from x-1, the rest from x-2.
    out_err[x - 1] = s.e3 + e5_prev + e1_prev2;
    e1_prev2 = e1_prev;
    e1_prev = s.e1;
    e5_prev = s.e5;
    bits = (bits << 1) | static_cast<unsigned>(dot);
    if ((x & 7) == 7) {
      out[x >> 3] = static_cast<std::uint8_t>(bits);
      bits = 0;
    }
  }
  out_err[width_ - 1] = e5_prev + e1_prev2;
  const int rest = width_ % 8;
  if (rest != 0) out[width_ >> 3] = static_cast<std::uint8_t>(bits << (8 - rest));
  std::swap(above_, below_);
}

void Ditherer::group_rows(const std::uint8_t* const* grey, std::uint8_t* const* out) {
  // Steps until the last row has passed one column beyond its end, in blocks of sixteen.
  const int width = width_;
  const int steps = (width + LAG * (LANES - 1) + 1 + 15) / 16 * 16;
  skewed_.resize(static_cast<std::size_t>(steps) * LANES);
  dots_.resize(static_cast<std::size_t>(steps) * LANES);
  // Each row with paper before and after it, so that every step reads whole blocks of it.
  constexpr int BEFORE = LAG * (LANES - 1) + 2;
  const int stride = BEFORE + steps + 16;
  padded_.resize(static_cast<std::size_t>(stride) * LANES);
  for (int k = 0; k < LANES; ++k) {
    std::uint8_t* row = padded_.data() + static_cast<std::size_t>(k) * stride;
    std::memset(row, 255, BEFORE);
    std::memcpy(row + BEFORE, grey[k], static_cast<std::size_t>(width));
    std::memset(row + BEFORE + width, 255, static_cast<std::size_t>(stride - BEFORE - width));
  }
  for (int s0 = 0; s0 < steps; s0 += 16) {
    const std::uint8_t* from[LANES];
    for (int k = 0; k < LANES; ++k) from[k] = padded_.data() + static_cast<std::size_t>(k) * stride + BEFORE + s0 - LAG * k;
    // Sixteen steps of sixteen lanes at a time.
    for (int k0 = 0; k0 < LANES; k0 += 16) transpose16(from + k0, skewed_.data() + static_cast<std::size_t>(s0) * LANES + k0, LANES);
  }
  run_steps(width, steps, skewed_.data(), dots_.data(), above_.data(), below_.data());
  std::swap(above_, below_);

  // Eight steps at a time, byte k of a block gathers row k's dots of those steps, the first in
  // the most significant bit. Row k lags by LAG * k columns, so each of its bytes takes the end of
  // one block and the start of the next; a block of no dots stands before the first.
  const int blocks = steps / 8;
  // ...and one after the last, read by the last bytes of the rows that lag most.
  packed_.resize(static_cast<std::size_t>(blocks + 2) * LANES);
  std::memset(packed_.data(), 0, LANES);
  std::memset(packed_.data() + static_cast<std::size_t>(blocks + 1) * LANES, 0, LANES);
  for (int b = 0; b < blocks; ++b) {
    for (int h = 0; h < VECTORS; ++h) {
      Bytes gathered{};
      for (int i = 0; i < 8; ++i) {
        Bytes d;
        std::memcpy(&d, dots_.data() + static_cast<std::size_t>(8 * b + i) * LANES + VECTOR_LANES * h, sizeof d);
        gathered |= d << (7 - i);
      }
      std::memcpy(packed_.data() + static_cast<std::size_t>(b + 1) * LANES + VECTOR_LANES * h, &gathered, sizeof gathered);
    }
  }
  const int bytes = (width + 7) / 8;
  for (int k = 0; k < LANES; ++k) {
    const int whole = (LAG * k + 7) / 8;       // blocks before the one that holds column 0's bit...
    const int shift = 8 * whole - LAG * k;     // ...at this many bits from its start
    const std::uint8_t* p = packed_.data() + static_cast<std::size_t>(whole) * LANES + k;  // block whole - 1
    std::uint8_t* row = out[k];
    for (int j = 0; j < bytes; ++j) {
      const unsigned earlier = p[static_cast<std::size_t>(j) * LANES];
      const unsigned later = p[static_cast<std::size_t>(j + 1) * LANES];
      row[j] = static_cast<std::uint8_t>(((earlier << 8 | later) >> shift) & 0xFF);
    }
  }
}

}  // namespace agent
