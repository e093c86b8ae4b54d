#pragma once
// PNG files decoded with libspng a row at a time straight into grey, the fast path of image jobs:
// the full-colour image never exists, only its grey rows. It takes the PNGs that billing systems
// make (8-bit grey, grey with alpha, RGB, RGBA and palette images, not interlaced) and gives
// exactly the grey that Qt's decoding and the grey conversion give; any other PNG, and any file
// that libspng does not read to its end without fault, is left to Qt. And a grey image written as
// an 8-bit grey PNG file, for previews of tickets.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agent/image/page.h"

namespace agent {

// The image at its own size in grey, or nothing when the file is not one this path takes.
// Images that declare more than `max_pixels`, and images whose height at `width_px` would exceed
// MAX_HEIGHT_PX, are not taken either (the general path refuses them with its own message).
std::optional<PageImage> png_to_grey(std::span<const std::uint8_t> data, int width_px, long long max_pixels);

// The image as the bytes of an 8-bit grey PNG file (libspng's encoder), its pixels unchanged.
// Throws std::runtime_error for an empty image or one whose pixels do not fill it.
std::vector<std::uint8_t> encode_png(const PageImage& img);

}  // namespace agent
