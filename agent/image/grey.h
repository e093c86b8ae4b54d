#pragma once
// Rows of decoded pixels to the 8-bit grey of a page image: ITU-R BT.601 luma (299, 587 and 114
// per mille, truncated), with pixels that carry alpha composited over white first.

#include <array>
#include <cstddef>
#include <cstdint>

namespace agent {

// x / 255 for x up to 65535 and t / 1000 for t up to 255000, as a multiply and a shift within 32
// bits: the vectoriser makes one vector multiply of each, where a division by a constant needs
// 64-bit products. Exact over those ranges (grey.cc proves it when it is compiled).
constexpr unsigned div255(unsigned x) { return (x * 0x8081u) >> 23; }
constexpr unsigned div1000(unsigned t) { return ((t >> 3) * 33555u) >> 22; }

// ITU-R BT.601 luma of one colour, channels from 0 to 255: (299 r + 587 g + 114 b) / 1000.
constexpr std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>(div1000(299 * r + 587 * g + 114 * b));
}

// Source-over of a non-premultiplied channel onto white, to the nearest value:
// (c a + 255 (255 - a) + 127) / 255, for c and a from 0 to 255.
constexpr unsigned over_white(unsigned c, unsigned a) { return div255(c * a + 255 * (255 - a) + 127); }

// A 16-bit channel as 8 bits, to the nearest value.
inline unsigned to_8bit(unsigned v) { return (v * 255 + 32767) / 65535; }

// `n` pixels as 32-bit words 0xAARRGGBB (so B, G, R, A in memory on little-endian machines):
// opaque (alpha ignored), straight alpha, or premultiplied alpha.
void grey_from_rgb32(const std::uint32_t* px, std::size_t n, std::uint8_t* out);
void grey_from_argb32(const std::uint32_t* px, std::size_t n, std::uint8_t* out);
void grey_from_argb32_premultiplied(const std::uint32_t* px, std::size_t n, std::uint8_t* out);
// `n` bytes in memory order R, G, B, A (straight alpha) per pixel.
void grey_from_rgba8888(const std::uint8_t* px, std::size_t n, std::uint8_t* out);
// `n` bytes in memory order R, G, B per pixel.
void grey_from_rgb888(const std::uint8_t* px, std::size_t n, std::uint8_t* out);
// `n` palette indices through a table of their greys.
void grey_from_indexed(const std::uint8_t* px, std::size_t n, const std::array<std::uint8_t, 256>& greys,
                       std::uint8_t* out);
// `n` 16-bit grey values.
void grey_from_grey16(const std::uint16_t* px, std::size_t n, std::uint8_t* out);

}  // namespace agent
