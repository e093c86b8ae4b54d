// An image file of any format the decoders know, to a page image at 576 dots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "agent/gui.h"
#include "agent/render.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Qt's application object first, as the agent and its render workers have it.
  static const auto qt = std::make_unique<agent::QtApplication>(agent::QtMode::core);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  try {
    const auto pages = image_to_images(std::span(data, size), 576);
    if (pages.size() != 1 || pages[0].width != 576 || pages[0].height < 1 ||
        pages[0].pixels.size() != static_cast<std::size_t>(576) * pages[0].height) {
      std::abort();
    }
  } catch (const PayloadError&) {
  } catch (const std::runtime_error&) {  // a decoded image that can't be converted: an internal error
  }
  return 0;
}
