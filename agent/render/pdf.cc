#include "agent/render/render.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "agent/base/text.h"
#include "agent/image/dots.h"
#include "agent/image/grey.h"
#include "agent/image/resize.h"
#include "agent/os/log.h"
#include "agent/render/pdfium.h"

namespace agent {

namespace {

constexpr std::string_view LOGGER = "agent.render";

// The grey rows of a page into a page image.
class PageRows final : public GreyRows {
 public:
  PageRows(int width, int height) {
    page_.width = width;
    page_.height = height;
    page_.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  }
  std::uint8_t* row(int y) override { return page_.pixels.data() + static_cast<std::size_t>(y) * page_.width; }
  PageImage take() { return std::move(page_); }

 private:
  PageImage page_;
};

// The grey rows of a page reduced to dots as each is made, each made where the reduction holds
// it: the grey page is never held.
class DotsOfRows final : public GreyRows {
 public:
  DotsOfRows(int width, int height, const DotRule& rule)
      : dots_(blank_dots(width, height, rule)), rows_(width, rule, [this](int y) { return dots_.row(y); }) {}
  std::uint8_t* row(int) override { return rows_.next_row(); }
  void written(int) override { rows_.row_written(); }
  DotImage take() {
    rows_.finish();
    return std::move(dots_);
  }

 private:
  DotImage dots_;
  DotRows rows_;
};

// One page at the dot width: measured, held to the height limit before anything is drawn,
// rendered at the scale that makes it as wide as the dots, and fitted to them exactly; with
// `dots`, reduced to them by that rule. A page drawn at the dot width itself (as pages are, but
// for rounding) is reduced as its rows are made.
PdfPage pdf_page_image(PdfDocument& document, int index, int width_px, const std::optional<DotRule>& dots) {
  const std::optional<PointSize> points = document.page_size(index);
  if (!points) throw std::runtime_error("no se pudo cargar la página " + std::to_string(index + 1) + " del PDF");
  const double scale = points->width > 0 ? width_px / points->width : 1.0;
  if (points->height * scale > MAX_HEIGHT_PX) {
    throw PayloadError("La página " + std::to_string(index + 1) + " supera el alto máximo (" +
                       std::to_string(MAX_HEIGHT_PX) + " px)");
  }
  const int width = static_cast<int>(std::max(1LL, round_half_even(points->width * scale)));
  const int height = static_cast<int>(std::max(1LL, round_half_even(points->height * scale)));
  const auto failed = [&] {
    return std::runtime_error("no se pudo rasterizar la página " + std::to_string(index + 1) + " del PDF");
  };
  PdfPage page;
  page.rendered_width = width;
  page.rendered_height = height;
  page.scale = scale;
  if (dots && width == width_px) {
    DotsOfRows rows(width, height, *dots);
    if (!document.render_grey(index, width, height, rows)) throw failed();
    page.dots = rows.take();
    return page;
  }
  PageRows rows(width, height);
  if (!document.render_grey(index, width, height, rows)) throw failed();
  page.image = fit_width(rows.take(), width_px);
  if (dots) {
    page.dots = to_dots(page.image, *dots);
    page.image = {};
  }
  return page;
}

std::unique_ptr<PdfDocument> open_checked(std::span<const std::uint8_t> pdf_bytes) {
  std::unique_ptr<PdfDocument> document;
  try {
    document = open_pdf(pdf_bytes);
  } catch (const PdfOpenError& e) {
    throw PayloadError(std::string("No se pudo abrir el PDF: ") + e.what());
  }
  const int count = document->page_count();
  if (count > MAX_PAGES) {
    throw PayloadError("El PDF tiene " + std::to_string(count) + " páginas; el máximo es " +
                       std::to_string(MAX_PAGES));
  }
  if (count < 1) throw PayloadError("El PDF no tiene páginas");
  return document;
}

}  // namespace

std::vector<PageImage> pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  const std::unique_ptr<PdfDocument> document = open_checked(pdf_bytes);
  std::vector<PageImage> pages;
  pages.reserve(static_cast<std::size_t>(document->page_count()));
  for (int index = 0; index < document->page_count(); ++index) {
    PdfPage page = pdf_page_image(*document, index, width_px, std::nullopt);
    log_pdf_page(index, page);
    pages.push_back(std::move(page.image));
  }
  return pages;
}

PdfPage pdf_page_to_image(std::span<const std::uint8_t> pdf_bytes, int index, int width_px,
                          const std::function<void(int page_count)>& opened, const std::optional<DotRule>& dots) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  const std::unique_ptr<PdfDocument> document = open_checked(pdf_bytes);
  if (index < 0 || index >= document->page_count()) {
    throw std::invalid_argument("the PDF has no page " + std::to_string(index + 1));
  }
  if (opened) opened(document->page_count());
  PdfPage page = pdf_page_image(*document, index, width_px, dots);
  page.page_count = document->page_count();
  return page;
}

void log_pdf_page(int index, const PdfPage& page) {
  if (log_enabled(Level::debug)) {
    log_debug(LOGGER, fmt::format("Página {} rasterizada: {}x{} px (escala {:.3f})", index + 1, page.rendered_width,
                                  page.rendered_height, page.scale));
  }
}

}  // namespace agent
