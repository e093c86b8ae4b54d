#include "agent/grey.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "agent/util/cpu.h"

namespace agent {

namespace {

// The loops below are written without branches so that the compiler turns them into vector code;
// each is built twice, for the baseline x86-64 and for AVX2, and the processor picks at run time.
// The arithmetic is the one of luma(), over_white() and to_8bit() in grey.h, to the last bit:
// over_white(c, 255) is c and over_white(c, 0) is 255, so opaque and empty pixels need no branch.

#define GREY_ALWAYS_INLINE [[gnu::always_inline]] inline

// The divisions of luma() and over_white(), exact over every value they are given (at most
// 1000 x 255, and 255 x 255 + 127). In parts, each within what a compiler evaluates in one
// constant expression.
constexpr bool div255_exact(unsigned from, unsigned to) {
  for (unsigned x = from; x <= to; ++x) {
    if (div255(x) != x / 255) return false;
  }
  return true;
}
constexpr bool div1000_exact(unsigned from, unsigned to) {
  for (unsigned t = from; t <= to; ++t) {
    if (div1000(t) != t / 1000) return false;
  }
  return true;
}
static_assert(div255_exact(0, 65535));
static_assert(div1000_exact(0, 49999) && div1000_exact(50000, 99999));
static_assert(div1000_exact(100000, 149999) && div1000_exact(150000, 199999));
static_assert(div1000_exact(200000, 255000));

GREY_ALWAYS_INLINE void rgb32_loop(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = px[x];
    out[x] = luma((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
  }
}

GREY_ALWAYS_INLINE void argb32_loop(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = px[x];
    const unsigned a = c >> 24;
    out[x] = luma(over_white((c >> 16) & 0xFF, a), over_white((c >> 8) & 0xFF, a), over_white(c & 0xFF, a));
  }
}

GREY_ALWAYS_INLINE void premultiplied_loop(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  // Premultiplied: colour over white is c + (255 - a).
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = px[x];
    const unsigned rest = 255 - (c >> 24);
    out[x] = luma(std::min(255u, ((c >> 16) & 0xFF) + rest), std::min(255u, ((c >> 8) & 0xFF) + rest),
                  std::min(255u, (c & 0xFF) + rest));
  }
}

GREY_ALWAYS_INLINE void rgba8888_loop(const std::uint8_t* px, std::size_t n, std::uint8_t* out) {
  // Read a pixel as one word, as the ARGB loops do, so that the vectoriser sees whole lanes.
  for (std::size_t x = 0; x < n; ++x) {
    std::uint32_t c;
    std::memcpy(&c, px + 4 * x, sizeof c);
    if constexpr (std::endian::native == std::endian::big) c = __builtin_bswap32(c);
    const unsigned a = c >> 24;
    out[x] = luma(over_white(c & 0xFF, a), over_white((c >> 8) & 0xFF, a), over_white((c >> 16) & 0xFF, a));
  }
}

GREY_ALWAYS_INLINE void rgb888_loop(const std::uint8_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = luma(px[3 * x], px[3 * x + 1], px[3 * x + 2]);
}

GREY_ALWAYS_INLINE void grey16_loop(const std::uint16_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = static_cast<std::uint8_t>(to_8bit(px[x]));
}

#if AGENT_X86
// NAME(args) runs NAME_loop built for AVX2 where the processor has it, else the baseline build.
#define GREY_DISPATCH(NAME, PIXEL)                                                                 \
  [[gnu::target("avx2")]] void NAME##_avx2(const PIXEL* px, std::size_t n, std::uint8_t* out) {    \
    NAME##_loop(px, n, out);                                                                        \
  }                                                                                                 \
  void NAME(const PIXEL* px, std::size_t n, std::uint8_t* out) {                                   \
    if (has_avx2()) {                                                                               \
      NAME##_avx2(px, n, out);                                                                      \
    } else {                                                                                        \
      NAME##_loop(px, n, out);                                                                      \
    }                                                                                               \
  }
#else
#define GREY_DISPATCH(NAME, PIXEL) \
  void NAME(const PIXEL* px, std::size_t n, std::uint8_t* out) { NAME##_loop(px, n, out); }
#endif

GREY_DISPATCH(rgb32, std::uint32_t)
GREY_DISPATCH(argb32, std::uint32_t)
GREY_DISPATCH(premultiplied, std::uint32_t)
GREY_DISPATCH(rgba8888, std::uint8_t)
GREY_DISPATCH(rgb888, std::uint8_t)
GREY_DISPATCH(grey16, std::uint16_t)

}  // namespace

void grey_from_rgb32(const std::uint32_t* px, std::size_t n, std::uint8_t* out) { rgb32(px, n, out); }

void grey_from_argb32(const std::uint32_t* px, std::size_t n, std::uint8_t* out) { argb32(px, n, out); }

void grey_from_argb32_premultiplied(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  premultiplied(px, n, out);
}

void grey_from_rgba8888(const std::uint8_t* px, std::size_t n, std::uint8_t* out) { rgba8888(px, n, out); }

void grey_from_rgb888(const std::uint8_t* px, std::size_t n, std::uint8_t* out) { rgb888(px, n, out); }

void grey_from_indexed(const std::uint8_t* px, std::size_t n, const std::array<std::uint8_t, 256>& greys,
                       std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = greys[px[x]];
}

void grey_from_grey16(const std::uint16_t* px, std::size_t n, std::uint8_t* out) { grey16(px, n, out); }

}  // namespace agent
