#pragma once
// Content rendering: PDF pages, image files and plain text become greyscale page images exactly as
// wide as the printer's dot width. Owns PayloadError; payload.h decodes the request's content and
// tells its kind, resize.h fits images to the dot width.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The request or its content can't be used; what() is the Spanish message for the user (HTTP 400).
struct PayloadError : std::runtime_error {
  using runtime_error::runtime_error;
};

// 8-bit greyscale raster, row-major, 0 black to 255 white; pixels.size() == width * height.
struct PageImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The bytes of a packed row of `width` dots.
constexpr int dot_row_bytes(int width) { return (width > 0 ? width + 7 : 0) / 8; }

// A page reduced to one bit per pixel, packed MSB first, rows padded to whole bytes; 1 = dot.
struct DotImage {
  int width = 0;
  int height = 0;
  int bytes_per_row = 0;
  std::vector<std::uint8_t> packed;
  std::uint8_t* row(int y) { return packed.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(bytes_per_row); }
};

// How a page's grey becomes dots: `left_pad` white columns at its left, then a dot where grey <
// threshold (clamped to 1..254), or Floyd-Steinberg error diffusion over the widened rows with
// `dither`.
struct DotRule {
  int threshold = 160;
  bool dither = false;
  int left_pad = 0;
};

inline constexpr int MAX_PAGES = 20;
inline constexpr int MAX_HEIGHT_PX = 32000;
inline constexpr int DEFAULT_FONT_SIZE = 24;

// 1 to MAX_PAGES pages. Throws PayloadError (opening, page count, page height, no pages).
std::vector<PageImage> pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px);
// One page of a PDF at the dot width, as a render worker makes each page: the document's page count
// and limits are checked as pdf_to_images checks them. Throws what pdf_to_images throws.
struct PdfPage {
  int page_count = 0;
  PageImage image;  // without `dots`
  DotImage dots;    // with `dots`: the page reduced by that rule (escpos.h's to_dots)
  // The page as drawn, before it was fitted to the dot width, and the scale it was drawn at.
  int rendered_width = 0;
  int rendered_height = 0;
  double scale = 0;
};
// `opened`, when given, gets the page count once the document is open and checked, before the
// page is drawn. With `dots` the page comes as its dots by that rule, not grey.
PdfPage pdf_page_to_image(std::span<const std::uint8_t> pdf_bytes, int index, int width_px,
                          const std::function<void(int page_count)>& opened = {},
                          const std::optional<DotRule>& dots = std::nullopt);
// The DEBUG line of a rendered page: "Página 1 rasterizada: 576x400 px (escala 2.000)".
void log_pdf_page(int index, const PdfPage& page);
// Which decoders an image job may use: `fastest` lets the PNGs and JPEGs that png.h and jpeg.h
// take skip Qt; `qt_only`
// decodes every image through Qt. The two give the same pages (the tests compare them).
enum class ImageDecoders { fastest, qt_only };
// Exactly one page. Throws PayloadError.
std::vector<PageImage> image_to_images(std::span<const std::uint8_t> data, int width_px,
                                       ImageDecoders decoders = ImageDecoders::fastest);
// Exactly one page, one printed line per text line (UTF-8 text), no wrapping.
std::vector<PageImage> text_to_images(std::string_view text, int width_px, int font_size = DEFAULT_FONT_SIZE);

}  // namespace agent
