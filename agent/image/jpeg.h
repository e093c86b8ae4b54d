#pragma once
// JPEG files decoded with libjpeg-turbo a few rows at a time, each row turned to grey at once (the
// full-size colour image is never held), the fast path of image jobs: the colour and grey JPEGs
// that cameras and billing systems make (YCbCr or grey, baseline or progressive), with the same
// accurate inverse DCT and smooth upsampling that Qt's reader uses, so that the grey is exactly
// the grey of Qt's decoding. Any other JPEG, and any file that the decoder reads with a fault or a
// warning (a file cut short among them), is left to Qt.

#include <cstdint>
#include <optional>
#include <span>

#include "agent/image/page.h"

namespace agent {

// The image at its own size in grey, or nothing when the file is not one this path takes. Images
// that declare more than `max_pixels`, and images whose height at `width_px` would exceed
// MAX_HEIGHT_PX, are not taken either.
std::optional<PageImage> jpeg_to_grey(std::span<const std::uint8_t> data, int width_px, long long max_pixels);

}  // namespace agent
