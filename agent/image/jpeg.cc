#include "agent/image/jpeg.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <csetjmp>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "agent/image/grey.h"
#include "agent/image/resize.h"

namespace agent {

namespace {

// libjpeg reports a fault by calling error_exit, which must not return: it jumps back to the
// setjmp of the step that was running. A warning (corrupt or missing data, a file cut short) ends
// the decode too, so that the file goes to Qt, which says what is wrong. The steps below hold no
// object with a destructor, since a jump would skip it.
struct Errors {
  jpeg_error_mgr manager;
  std::jmp_buf step;
};

[[noreturn]] void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->step, 1); }

void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->step, 1);  // a warning
}

struct Decoder {
  jpeg_decompress_struct cinfo{};
  Errors errors{};
  Decoder() {
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = on_error;
    errors.manager.emit_message = on_message;
    jpeg_create_decompress(&cinfo);
  }
  ~Decoder() { jpeg_destroy_decompress(&cinfo); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

bool read_header(Decoder& d, std::span<const std::uint8_t> data) {
  if (setjmp(d.errors.step) != 0) return false;
  jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  return jpeg_read_header(&d.cinfo, TRUE) == JPEG_HEADER_OK;
}

// The most rows asked of libjpeg at once: it hands out at most rec_outbuf_height a call (1, 2 or 4).
constexpr std::size_t ROWS_AT_ONCE = 4;

// Decodes every row into `out` (width x height grey bytes): grey files straight, colour ones as
// RGB into `rgb` (room for ROWS_AT_ONCE rows), each row turned to grey while it is in the cache.
// Accurate DCT and smooth upsampling: libjpeg's defaults, and those of Qt's reader.
bool read_rows(Decoder& d, bool colour, std::uint8_t* rgb, std::uint8_t* out) {
  if (setjmp(d.errors.step) != 0) return false;
  d.cinfo.out_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  d.cinfo.dct_method = JDCT_ISLOW;
  d.cinfo.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&d.cinfo);
  const std::size_t width = d.cinfo.output_width;
  std::array<JSAMPROW, ROWS_AT_ONCE> rows{};
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const std::size_t y = d.cinfo.output_scanline;
    const std::size_t count = std::min<std::size_t>(ROWS_AT_ONCE, d.cinfo.output_height - y);
    for (std::size_t k = 0; k < count; ++k) rows[k] = colour ? rgb + k * width * 3 : out + (y + k) * width;
    const JDIMENSION got = jpeg_read_scanlines(&d.cinfo, rows.data(), static_cast<JDIMENSION>(count));
    if (colour) {
      for (JDIMENSION k = 0; k < got; ++k) grey_from_rgb888(rows[k], width, out + (y + k) * width);
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

}  // namespace

std::optional<PageImage> jpeg_to_grey(std::span<const std::uint8_t> data, int width_px, long long max_pixels) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return std::nullopt;
  Decoder d;
  if (!read_header(d, data)) return std::nullopt;
  const J_COLOR_SPACE space = d.cinfo.jpeg_color_space;
  if (space != JCS_YCbCr && space != JCS_GRAYSCALE) return std::nullopt;
  const long long width = d.cinfo.image_width;
  const long long height = d.cinfo.image_height;
  if (width < 1 || height < 1 || width * height > max_pixels) return std::nullopt;
  const long long fitted_rows = width == width_px ? height : fitted_height(static_cast<int>(width), static_cast<int>(height), width_px);
  if (fitted_rows > MAX_HEIGHT_PX) return std::nullopt;

  PageImage page;
  page.width = static_cast<int>(width);
  page.height = static_cast<int>(height);
  page.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const bool colour = space == JCS_YCbCr;
  std::vector<std::uint8_t> rgb(colour ? static_cast<std::size_t>(width) * 3 * ROWS_AT_ONCE : 0);
  if (!read_rows(d, colour, rgb.data(), page.pixels.data())) return std::nullopt;
  return page;
}

}  // namespace agent
