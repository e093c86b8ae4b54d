#include "agent/grey.h"

#include <algorithm>

namespace agent {

namespace {

inline unsigned red(std::uint32_t c) { return (c >> 16) & 0xFF; }
inline unsigned green(std::uint32_t c) { return (c >> 8) & 0xFF; }
inline unsigned blue(std::uint32_t c) { return c & 0xFF; }
inline unsigned alpha(std::uint32_t c) { return c >> 24; }

}  // namespace

void grey_from_rgb32(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = luma(red(px[x]), green(px[x]), blue(px[x]));
}

void grey_from_argb32(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = px[x];
    const unsigned a = alpha(c);
    if (a == 255) {
      out[x] = luma(red(c), green(c), blue(c));
    } else if (a == 0) {
      out[x] = 255;  // nothing drawn: the white underneath
    } else {
      out[x] = luma(over_white(red(c), a), over_white(green(c), a), over_white(blue(c), a));
    }
  }
}

void grey_from_argb32_premultiplied(const std::uint32_t* px, std::size_t n, std::uint8_t* out) {
  // Premultiplied: colour over white is c + (255 - a).
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t c = px[x];
    const unsigned rest = 255 - alpha(c);
    out[x] = luma(std::min(255u, red(c) + rest), std::min(255u, green(c) + rest), std::min(255u, blue(c) + rest));
  }
}

void grey_from_rgba8888(const std::uint8_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint8_t* p = px + 4 * x;
    const unsigned a = p[3];
    if (a == 255) {
      out[x] = luma(p[0], p[1], p[2]);
    } else if (a == 0) {
      out[x] = 255;
    } else {
      out[x] = luma(over_white(p[0], a), over_white(p[1], a), over_white(p[2], a));
    }
  }
}

void grey_from_indexed(const std::uint8_t* px, std::size_t n, const std::array<std::uint8_t, 256>& greys,
                       std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = greys[px[x]];
}

void grey_from_grey16(const std::uint16_t* px, std::size_t n, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = static_cast<std::uint8_t>(to_8bit(px[x]));
}

}  // namespace agent
