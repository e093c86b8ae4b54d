// The ESC/POS stream decoder of ticket-preview, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/print/escpos.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  const auto preview = decode_raster_preview(std::span(data, size));
  if (preview && (preview->width % 8 != 0 || preview->width < 1 ||
                  preview->pixels.size() != static_cast<std::size_t>(preview->width) * preview->height)) {
    std::abort();
  }
  return 0;
}
