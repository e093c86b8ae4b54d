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
// White pixels left of every text line, above the first and below the last; text drawn to a
// number of columns keeps as many at the right.
inline constexpr int TEXT_MARGIN_PX = 8;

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
// A text page and how many of its lines lost characters at the right edge (a line whose cut part
// is only spaces lost nothing).
struct TextPage {
  PageImage page;
  int cut_lines = 0;
};
// How the pen moves from one character to the next: by the font's whole-pixel (hinted) advance,
// as text_to_images draws, or by its exact advance at the size, so that N characters span exactly
// N cells of font_size_for_columns.
enum class TextCells { hinted, exact };
// The page text_to_images draws (with `cells` hinted), with its count of cut lines.
TextPage draw_text(std::string_view text, int width_px, int font_size = DEFAULT_FONT_SIZE,
                   TextCells cells = TextCells::hinted);
// The exact width of one character cell of the text font at `font_size` pixels, in 1/64 pixel.
long long text_cell_26_6(int font_size);
// The largest font size at which `columns` exact cells fit between the left and right margins of a
// page `width_px` wide; 1 when none fits.
int font_size_for_columns(int columns, int width_px);

}  // namespace agent
