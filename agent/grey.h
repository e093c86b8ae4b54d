#pragma once
// Rows of decoded pixels to the 8-bit grey of a page image: ITU-R BT.601 luma (299, 587 and 114
// per mille, truncated), with pixels that carry alpha composited over white first.

#include <array>
#include <cstddef>
#include <cstdint>

namespace agent {

// ITU-R BT.601 luma of one colour.
inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b) / 1000);
}

// Source-over of a non-premultiplied channel onto white, to the nearest value.
inline unsigned over_white(unsigned c, unsigned a) { return (c * a + 255 * (255 - a) + 127) / 255; }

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
