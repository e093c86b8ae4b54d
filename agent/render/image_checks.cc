#include "agent/render/image_checks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace agent {

namespace {

std::uint32_t little_endian(std::span<const std::uint8_t> data, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | data[at + static_cast<std::size_t>(i)];
  return v;
}

bool is_gif(std::span<const std::uint8_t> data) {
  return data.size() >= 13 && std::memcmp(data.data(), "GIF8", 4) == 0;
}

// What the blocks of a GIF (the GIF89a format) say up to the end of its first frame's data. What
// comes after the first frame is not used.
struct GifFirstFrame {
  bool cut_short = false;      // the file ends before the first frame's data does
  std::size_t descriptor = 0;  // where the first frame's image descriptor starts, 0 for none
  bool transparent = false;    // the graphic control block before it makes a colour transparent
};

GifFirstFrame walk_gif(std::span<const std::uint8_t> data) {
  GifFirstFrame frame;
  const std::size_t size = data.size();
  auto colour_table = [](std::uint8_t flags) -> std::size_t {
    return (flags & 0x80) != 0 ? 3u << ((flags & 0x07) + 1) : 0;
  };
  // Skips data sub-blocks (a length byte, then that many bytes) up to the empty one; false when
  // the data ends first.
  auto skip_sub_blocks = [&](std::size_t& at) {
    while (at < size) {
      const std::uint8_t length = data[at++];
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  std::size_t at = 13 + colour_table(data[10]);  // header, logical screen, global colours
  while (at < size) {
    const std::uint8_t introducer = data[at];
    if (introducer == 0x21) {  // extension: label, then sub-blocks
      // A graphic control block (label F9) holds 4 bytes, the first of flags (bit 0: a transparent
      // colour); each one stands for the frame that follows it.
      if (at + 3 < size && data[at + 1] == 0xF9) {
        frame.transparent = data[at + 2] >= 4 && (data[at + 3] & 1) != 0;
      }
      at += 2;
      if (!skip_sub_blocks(at)) {
        frame.cut_short = true;
        return frame;
      }
    } else if (introducer == 0x2C) {  // image descriptor, local colours, LZW code size, data
      if (at + 10 > size) {
        frame.cut_short = true;
        return frame;
      }
      frame.descriptor = at;
      at += 10 + colour_table(data[at + 9]);
      ++at;
      frame.cut_short = !skip_sub_blocks(at);
      return frame;
    } else {
      return frame;  // the trailer or something else: the reader's own judgement stands
    }
  }
  frame.cut_short = true;
  return frame;
}

}  // namespace

// Qt's BMP reader takes pixel data that ends early for complete and leaves the missing rows as
// they come. An uncompressed BMP says, by its size and depth, how many bytes its pixels take; they
// are counted from where Qt's reader starts to read them, found as it finds it: an info header of a
// size it does not know is read as the 12-byte core header, the colours (or the bit masks) follow
// the header, and the pixel data offset is followed only when it points past them and inside the
// file. A file shorter than that is known to be cut. Run-length data is left to the reader.
bool bmp_cut_short(std::span<const std::uint8_t> data) {
  if (data.size() < 26 || data[0] != 'B' || data[1] != 'M') return false;
  const auto size = static_cast<long long>(data.size());
  const auto header = static_cast<std::int32_t>(little_endian(data, 14, 4));
  long long width = 0, height = 0, at = 0;  // `at`: where the reader stands
  std::uint32_t depth = 0, compression = 0, colours = 0;
  if (header == 40 || header == 64 || header == 108 || header == 124) {  // BITMAPINFOHEADER and its kin
    if (size < 14 + 40) return false;
    width = static_cast<std::int32_t>(little_endian(data, 18, 4));
    height = static_cast<std::int32_t>(little_endian(data, 22, 4));
    depth = little_endian(data, 28, 2);
    compression = little_endian(data, 30, 4);
    colours = little_endian(data, 46, 4);
    at = 14LL + (header == 64 ? 40 : header);  // of an OS/2 header, only its first 40 bytes are read
  } else {  // BITMAPCOREHEADER, or taken for one
    width = static_cast<std::int16_t>(little_endian(data, 18, 2));
    height = static_cast<std::int16_t>(little_endian(data, 20, 2));
    depth = little_endian(data, 24, 2);
    at = 26;
  }
  if (header >= 0 && 14LL + header <= size) at = 14LL + header;  // the reader seeks past the header
  // BI_RGB and BI_BITFIELDS store rows as they are; the reader takes nothing else.
  if (compression != 0 && compression != 3) return false;
  const bool known_depth =
      depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  if (width <= 0 || height == 0 || !known_depth) return false;
  if (compression == 3 && header < 108 && (depth == 16 || depth == 32)) at += 12;  // the three masks
  if (depth <= 8) {
    const long long count = colours != 0 ? colours : 1LL << depth;
    if (count > 256) return false;
    at += count * (header == 12 ? 3 : 4);
  }
  const auto offset = static_cast<std::int32_t>(little_endian(data, 10, 4));
  if (offset > at && offset <= size) at = offset;
  const long long row = (width * depth + 31) / 32 * 4;  // rows are padded to 4 bytes
  // Whole rows present, counted by division so that no product can overflow.
  return size < at || (size - at) / row < std::llabs(height);
}

// Qt's GIF reader likewise returns a first frame whose image data ends early: a file that ends
// before the end of that frame's data is cut.
bool gif_cut_short(std::span<const std::uint8_t> data) { return is_gif(data) && walk_gif(data).cut_short; }

// Around a first frame that does not cover the picture, Qt's GIF reader paints the background
// colour, and where that frame has colours of its own, it takes the colour from them before it has
// read them: a colour of whatever the memory held, unless a colour is transparent or the
// background index falls outside the frame's colours. Such a file is refused.
bool gif_background_unread(std::span<const std::uint8_t> data) {
  if (!is_gif(data) || (data[10] & 0x80) == 0) return false;  // no global colours: no background
  const GifFirstFrame frame = walk_gif(data);
  if (frame.descriptor == 0 || frame.transparent) return false;
  const std::size_t d = frame.descriptor;
  const std::uint8_t flags = data[d + 9];
  if ((flags & 0x80) == 0 || data[11] >= 2u << (flags & 0x07)) return false;
  const long left = static_cast<long>(little_endian(data, d + 1, 2));
  const long top = static_cast<long>(little_endian(data, d + 3, 2));
  const long width = static_cast<long>(little_endian(data, d + 5, 2));
  const long height = static_cast<long>(little_endian(data, d + 7, 2));
  // The picture's size, where the reader takes a size of 0 for the frame's extent.
  long picture_width = static_cast<long>(little_endian(data, 6, 2));
  long picture_height = static_cast<long>(little_endian(data, 8, 2));
  if (picture_width == 0) picture_width = left + width;
  if (picture_height == 0) picture_height = top + height;
  return left != 0 || top != 0 || width < picture_width || height < picture_height;
}

// A PNG of colour type 0 (grey) or 2 (RGB) has neither an alpha channel nor a palette. Qt turns
// the colour key of such a file's tRNS chunk into alpha; here the key makes nothing transparent.
bool png_without_alpha(std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (data.size() < 26 || !std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), data.begin())) return false;
  if (std::memcmp(data.data() + 12, "IHDR", 4) != 0) return false;
  return data[25] == 0 || data[25] == 2;
}

}  // namespace agent
