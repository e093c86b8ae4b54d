#pragma once
// What an image file's own bytes tell before Qt's readers decode it: whether a BMP or a GIF ends
// before its picture does, whether a GIF's background would be painted in a colour never read,
// whether a PNG has neither alpha nor a palette. Pure functions over the bytes, for images.cc.

#include <cstdint>
#include <span>

namespace agent {

// An uncompressed BMP whose pixel data ends before its last row; false for anything else.
bool bmp_cut_short(std::span<const std::uint8_t> data);
// A GIF that ends before its first frame's image data does; false for anything else.
bool gif_cut_short(std::span<const std::uint8_t> data);
// A GIF whose first frame does not cover the picture, with a background that Qt's reader takes
// from the frame's colours before it has read them (no transparent colour, index inside them).
bool gif_background_unread(std::span<const std::uint8_t> data);
// A PNG of colour type 0 (grey) or 2 (RGB): no alpha channel and no palette.
bool png_without_alpha(std::span<const std::uint8_t> data);

}  // namespace agent
