// An image file of any format the decoders know, to a page image at 576 dots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/os/gui.h"
#include "agent/render/render.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Qt's application object first, as the agent and its render workers have it.
  static const auto qt = std::make_unique<agent::QtApplication>(agent::QtMode::core);
  return 0;
}

namespace {

// The page, or the message of the fault, that `decoders` make of the input.
struct Outcome {
  std::vector<agent::PageImage> pages;
  std::string error;
};

Outcome decode(std::span<const std::uint8_t> input, agent::ImageDecoders decoders) {
  Outcome o;
  try {
    o.pages = agent::image_to_images(input, 576, decoders);
  } catch (const agent::PayloadError& e) {
    o.error = std::string("payload: ") + e.what();
  } catch (const std::runtime_error& e) {  // a decoded image that can't be converted: an internal error
    o.error = std::string("internal: ") + e.what();
  }
  return o;
}

}  // namespace

// Every input gives one page at 576 dots or a fault; and the fast paths (libspng, libjpeg-turbo)
// give exactly what Qt's decoding gives, fault included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  const std::span<const std::uint8_t> input(data, size);
  const Outcome fast = decode(input, ImageDecoders::fastest);
  if (fast.error.empty() && (fast.pages.size() != 1 || fast.pages[0].width != 576 || fast.pages[0].height < 1 ||
                             fast.pages[0].pixels.size() != static_cast<std::size_t>(576) * fast.pages[0].height)) {
    std::abort();
  }
  const Outcome qt = decode(input, ImageDecoders::qt_only);
  if (fast.error != qt.error || fast.pages.size() != qt.pages.size()) std::abort();
  for (std::size_t i = 0; i < fast.pages.size(); ++i) {
    if (fast.pages[i].height != qt.pages[i].height || fast.pages[i].pixels != qt.pages[i].pixels) std::abort();
  }
  return 0;
}
