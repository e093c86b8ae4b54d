#pragma once
// Content rendering: PDF pages, image files and plain text become greyscale page images exactly as
// wide as the printer's dot width. payload.h decodes the request's content and tells its kind,
// image/resize.h fits images to the dot width.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/errors.h"
#include "agent/image/page.h"

namespace agent {

inline constexpr int MAX_PAGES = 20;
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
