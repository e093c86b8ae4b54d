#include "agent/image/png.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/image/grey.h"
#include "agent/image/resize.h"

namespace agent {

namespace {

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

constexpr std::uint8_t SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

enum ColourType : std::uint8_t { GREY = 0, RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGBA = 6 };

int channels(std::uint8_t colour_type) {
  switch (colour_type) {
    case GREY:
    case PALETTE:
      return 1;
    case GREY_ALPHA:
      return 2;
    case RGB:
      return 3;
    case RGBA:
      return 4;
    default:
      return 0;
  }
}

// Greys of the palette entries, composited over white with their tRNS alpha, as Qt's colour
// table and the grey conversion make them; `size` entries are in the table.
struct Palette {
  std::array<std::uint8_t, 256> greys{};
  int size = 0;
};

std::optional<Palette> palette_of(spng_ctx* ctx) {
  spng_plte plte{};
  if (spng_get_plte(ctx, &plte) != 0 || plte.n_entries == 0) return std::nullopt;
  spng_trns trns{};
  const bool has_trns = spng_get_trns(ctx, &trns) == 0;
  Palette p;
  p.size = static_cast<int>(std::min<std::uint32_t>(plte.n_entries, 256));
  for (int i = 0; i < p.size; ++i) {
    const spng_plte_entry& e = plte.entries[i];
    const unsigned a = has_trns && static_cast<std::uint32_t>(i) < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
    p.greys[static_cast<std::size_t>(i)] = luma(over_white(e.red, a), over_white(e.green, a), over_white(e.blue, a));
  }
  return p;
}

// One decoded row of `width` pixels to grey; false when a palette index has no entry (Qt's reader
// and ours might then part ways, so the file goes to Qt).
bool row_to_grey(std::uint8_t colour_type, const std::uint8_t* row, std::size_t width, const Palette& palette,
                 std::uint8_t* out) {
  switch (colour_type) {
    case GREY:
      std::memcpy(out, row, width);
      return true;
    case GREY_ALPHA:
      // Grey over white is its own luma: the three weights add up to 1000.
      for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(over_white(row[2 * x], row[2 * x + 1]));
      return true;
    case RGB:
      grey_from_rgb888(row, width, out);
      return true;
    case RGBA:
      grey_from_rgba8888(row, width, out);
      return true;
    case PALETTE: {
      std::uint8_t highest = 0;
      for (std::size_t x = 0; x < width; ++x) highest = std::max(highest, row[x]);
      if (highest >= palette.size) return false;
      grey_from_indexed(row, width, palette.greys, out);
      return true;
    }
    default:
      return false;
  }
}

// Whether every chunk up to IEND is named by four ASCII letters, as libpng demands of every chunk
// it meets (libspng passes over the ancillary chunks it does not know, whatever their names). A
// file cut short ends the walk: its end is the decoders' to judge.
bool chunk_names_are_letters(std::span<const std::uint8_t> data) {
  std::size_t at = sizeof SIGNATURE;
  while (at + 8 <= data.size()) {
    const std::uint32_t length = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                                 (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    const std::uint8_t* name = data.data() + at + 4;
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t c = name[k];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    if (std::memcmp(name, "IEND", 4) == 0) return true;
    at += 12 + static_cast<std::size_t>(length);  // length, name, data, CRC
  }
  return true;
}

}  // namespace

std::optional<PageImage> png_to_grey(std::span<const std::uint8_t> data, int width_px, long long max_pixels) {
  if (data.size() < sizeof SIGNATURE || !std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), data.begin())) {
    return std::nullopt;
  }
  if (!chunk_names_are_letters(data)) return std::nullopt;
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx || spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  if (ihdr.bit_depth != 8 || ihdr.interlace_method != 0 || channels(ihdr.color_type) == 0) return std::nullopt;
  const long long width = ihdr.width, height = ihdr.height;
  if (width < 1 || height < 1 || width * height > max_pixels) return std::nullopt;
  const long long fitted_rows = width == width_px ? height : fitted_height(width, height, width_px);
  if (fitted_rows > MAX_HEIGHT_PX) return std::nullopt;
  // Qt takes the colour key of a grey or RGB file for transparency, which the agent then undoes
  // with rules of its own: those files keep the general path.
  spng_trns trns{};
  if (ihdr.color_type != PALETTE && spng_get_trns(ctx.get(), &trns) == 0) return std::nullopt;
  Palette palette;
  if (ihdr.color_type == PALETTE) {
    std::optional<Palette> p = palette_of(ctx.get());
    if (!p) return std::nullopt;
    palette = *p;
  }

  std::size_t row_bytes = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &row_bytes) != 0) return std::nullopt;
  row_bytes /= static_cast<std::size_t>(height);
  if (row_bytes != static_cast<std::size_t>(width) * static_cast<std::size_t>(channels(ihdr.color_type))) {
    return std::nullopt;
  }
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0) return std::nullopt;

  PageImage page;
  page.width = static_cast<int>(width);
  page.height = static_cast<int>(height);
  page.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::vector<std::uint8_t> row(row_bytes);
  for (long long y = 0; y < height; ++y) {
    const int status = spng_decode_row(ctx.get(), row.data(), row.size());
    if (status != 0 && !(status == SPNG_EOI && y == height - 1)) return std::nullopt;
    if (!row_to_grey(ihdr.color_type, row.data(), static_cast<std::size_t>(width), palette,
                     page.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width))) {
      return std::nullopt;
    }
  }
  // The rest of the file up to IEND must read cleanly too, as it must for Qt's reader.
  if (spng_decode_chunks(ctx.get()) != 0) return std::nullopt;
  return page;
}

std::vector<std::uint8_t> encode_png(const PageImage& img) {
  const std::size_t size = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  if (img.width <= 0 || img.height <= 0 || img.pixels.size() != size) {
    throw std::runtime_error("no PNG of a " + std::to_string(img.width) + " x " + std::to_string(img.height) +
                             " image of " + std::to_string(img.pixels.size()) + " pixels");
  }
  const std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw std::runtime_error("no PNG encoder");
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(img.width);
  ihdr.height = static_cast<std::uint32_t>(img.height);
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  ihdr.bit_depth = 8;
  int err = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (err == 0) err = spng_set_ihdr(ctx.get(), &ihdr);
  if (err == 0) {
    err = spng_encode_image(ctx.get(), img.pixels.data(), img.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  std::size_t length = 0;
  // The buffer is the caller's once taken: freed here, after the copy.
  const std::unique_ptr<void, decltype(&std::free)> bytes(err == 0 ? spng_get_png_buffer(ctx.get(), &length, &err) : nullptr,
                                                         &std::free);
  if (err != 0 || !bytes) throw std::runtime_error(std::string("the PNG could not be written: ") + spng_strerror(err));
  const auto* first = static_cast<const std::uint8_t*>(bytes.get());
  return std::vector<std::uint8_t>(first, first + length);
}

}  // namespace agent
