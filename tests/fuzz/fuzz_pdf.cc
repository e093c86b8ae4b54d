// A PDF document to page images at 384 dots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "agent/gui.h"
#include "agent/render.h"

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
  } catch (const PayloadError&) {
  } catch (const std::runtime_error&) {  // a page that can't be loaded or rendered: an internal error
  }
  return 0;
}
