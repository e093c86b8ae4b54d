// A PDF document to page images at 384 dots, and each page as the render workers reduce it to dots
// while its rows are made: the dots must be those of its grey page (by a rule the input's size
// picks: threshold, dithering, a margin).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "agent/print/escpos.h"
#include "agent/os/gui.h"
#include "agent/render/render.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const auto qt = std::make_unique<agent::QtApplication>(agent::QtMode::core);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  try {
    const auto pages = pdf_to_images(std::span(data, size), 384);
    if (pages.empty() || pages.size() > static_cast<std::size_t>(MAX_PAGES)) std::abort();
    for (const PageImage& p : pages) {
      if (p.width != 384 || p.height < 1 || p.height > MAX_HEIGHT_PX) std::abort();
    }
    const DotRule rules[] = {{160, false, 0}, {160, true, 0}, {100, false, 13}, {160, true, 5}};
    const DotRule& rule = rules[size % 4];
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const PdfPage dotted = pdf_page_to_image(std::span(data, size), static_cast<int>(i), 384, {}, rule);
      const DotImage expected = to_dots(pages[i], rule);
      if (dotted.dots.width != expected.width || dotted.dots.height != expected.height ||
          dotted.dots.packed != expected.packed || !dotted.image.pixels.empty()) {
        std::abort();
      }
    }
  } catch (const PayloadError&) {
  } catch (const std::runtime_error&) {  // a page that can't be loaded or rendered: an internal error
  }
  return 0;
}
