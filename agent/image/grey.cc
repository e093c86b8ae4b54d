#include "agent/image/grey.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "agent/base/cpu.h"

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

GREY_ALWAYS_INLINE void argb32_pixels(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = px[x];
    const unsigned a = c >> 24;
    out[x] = luma(over_white((c >> 16) & 0xFF, a), over_white((c >> 8) & 0xFF, a), over_white(c & 0xFF, a));
  }
}

GREY_ALWAYS_INLINE void premultiplied_pixels(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  // Premultiplied: colour over white is c + (255 - a).
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = px[x];
    const unsigned rest = 255 - (c >> 24);
    out[x] = luma(std::min(255u, ((c >> 16) & 0xFF) + rest), std::min(255u, ((c >> 8) & 0xFF) + rest),
                  std::min(255u, (c & 0xFF) + rest));
  }
}

// A pixel of R, G, B, A bytes as the word 0xAABBGGRR. Read as one word, as the ARGB loops do, so
// that the vectoriser sees whole lanes.
GREY_ALWAYS_INLINE std::uint32_t rgba_word(const std::uint8_t* px) {
  std::uint32_t c;
  std::memcpy(&c, px, sizeof c);
  if constexpr (std::endian::native == std::endian::big) c = __builtin_bswap32(c);
  return c;
}

GREY_ALWAYS_INLINE void rgba8888_pixels(const std::uint8_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = rgba_word(px + 4 * x);
    const unsigned a = c >> 24;
    out[x] = luma(over_white(c & 0xFF, a), over_white((c >> 8) & 0xFF, a), over_white((c >> 16) & 0xFF, a));
  }
}

GREY_ALWAYS_INLINE void rgbx8888_pixels(const std::uint8_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = rgba_word(px + 4 * x);
    out[x] = luma(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  }
}

// Rendered pages and images with alpha are mostly paper (alpha 0, where nothing is drawn, or
// opaque white) and runs of solid colour (alpha 255: the colour as it is), which need none of the
// compositing. A row is looked at in blocks: one that is all paper is white, one whose alphas are
// all 255 takes the opaque loop, and a run of other blocks (with the row's rest) the full loop, in
// one go so that it keeps its vector speed. The same values as the full loop: over_white(c, 0) is
// 255 (and a premultiplied pixel of alpha 0 has no colour), opaque white's luma is 255, and
// over_white(c, 255) is c.
// Text is black ink at every alpha its edges take, which over white is 255 - alpha: a block whose
// colour is black throughout takes that instead of the compositing.
constexpr std::size_t ALPHA_BLOCK = 64;
constexpr std::size_t MIXED_RUN = 16 * ALPHA_BLOCK;
enum class Alphas { none, ink, opaque, mixed };
constexpr bool paper_and_ink_are_exact() {
  if (luma(255, 255, 255) != 255) return false;
  for (unsigned a = 0; a <= 255; ++a) {
    const unsigned straight = over_white(0, a), premultiplied = std::min(255u, 0 + (255 - a));
    if (luma(straight, straight, straight) != 255 - a || luma(premultiplied, premultiplied, premultiplied) != 255 - a) {
      return false;
    }
  }
  return true;
}
static_assert(paper_and_ink_are_exact());

// The alphas of a block from the AND and the OR of its pixels as 0xAA...... words; `none` for a
// block of paper, `ink` for one of black at any alpha.
GREY_ALWAYS_INLINE Alphas alphas_from(std::uint32_t all, std::uint32_t any) {
  if ((any >> 24) == 0 || all == 0xFFFFFFFFu) return Alphas::none;
  if ((any & 0xFFFFFFu) == 0) return Alphas::ink;
  if ((all >> 24) == 0xFF) return Alphas::opaque;
  return Alphas::mixed;
}

GREY_ALWAYS_INLINE Alphas alphas_of(const std::uint32_t* px) {
  std::uint32_t all = 0xFFFFFFFFu;
  std::uint32_t any = 0;
  for (std::size_t k = 0; k < ALPHA_BLOCK; ++k) {
    all &= px[k];
    any |= px[k];
  }
  return alphas_from(all, any);
}

GREY_ALWAYS_INLINE Alphas alphas_of(const std::uint8_t* px) {
  std::uint32_t all = 0xFFFFFFFFu;
  std::uint32_t any = 0;
  for (std::size_t k = 0; k < ALPHA_BLOCK; ++k) {
    const std::uint32_t c = rgba_word(px + 4 * k);
    all &= c;
    any |= c;
  }
  return alphas_from(all, any);
}

// `Pixel` units per pixel: one 32-bit word, or four bytes.
template <typename Pixel>
constexpr std::size_t UNITS = sizeof(Pixel) == 4 ? 1 : 4;

template <typename Pixel>
using Loop = void (*)(const Pixel*, std::size_t, std::uint8_t*);

// A block of black ink: 255 - alpha.
GREY_ALWAYS_INLINE void ink_block(const std::uint32_t* px, std::uint8_t* out) {
  for (std::size_t x = 0; x < ALPHA_BLOCK; ++x) out[x] = static_cast<std::uint8_t>(255 - (px[x] >> 24));
}

GREY_ALWAYS_INLINE void ink_block(const std::uint8_t* px, std::uint8_t* out) {
  for (std::size_t x = 0; x < ALPHA_BLOCK; ++x) out[x] = static_cast<std::uint8_t>(255 - px[4 * x + 3]);
}

template <typename Pixel, Loop<Pixel> Opaque, Loop<Pixel> Full>
GREY_ALWAYS_INLINE void by_alpha_runs(const Pixel* px, std::size_t n, std::uint8_t* out) {
  constexpr std::size_t U = UNITS<Pixel>;
  std::size_t x = 0;
  while (x < n) {
    const Alphas first = x + ALPHA_BLOCK <= n ? alphas_of(px + U * x) : Alphas::mixed;
    if (first == Alphas::none) {
      std::memset(out + x, 255, ALPHA_BLOCK);
      x += ALPHA_BLOCK;
    } else if (first == Alphas::ink) {
      ink_block(px + U * x, out + x);
      x += ALPHA_BLOCK;
    } else if (first == Alphas::opaque) {
      Opaque(px + U * x, ALPHA_BLOCK, out + x);
      x += ALPHA_BLOCK;
    } else {
      // Up to MIXED_RUN pixels at once, so that they are still in the cache when converted.
      std::size_t end = x + ALPHA_BLOCK;
      while (end + ALPHA_BLOCK <= n && end - x < MIXED_RUN && alphas_of(px + U * end) == Alphas::mixed) {
        end += ALPHA_BLOCK;
      }
      if (end + ALPHA_BLOCK > n) end = n;  // the rest, shorter than a block, goes with it
      Full(px + U * x, end - x, out + x);
      x = end;
    }
  }
}

GREY_ALWAYS_INLINE void argb32_loop(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  by_alpha_runs<std::uint32_t, rgb32_loop, argb32_pixels>(px, n, out);
}

GREY_ALWAYS_INLINE void premultiplied_loop(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  by_alpha_runs<std::uint32_t, rgb32_loop, premultiplied_pixels>(px, n, out);
}

GREY_ALWAYS_INLINE void rgba8888_loop(const std::uint8_t* px, std::size_t n, std::uint8_t* out) {
  by_alpha_runs<std::uint8_t, rgbx8888_pixels, rgba8888_pixels>(px, n, out);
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
