#include "agent/jpeg.h"

#include <turbojpeg.h>

#include <memory>
#include <vector>

#include "agent/grey.h"
#include "agent/resize.h"

namespace agent {

namespace {

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

std::optional<PageImage> jpeg_to_grey(std::span<const std::uint8_t> data, int width_px, long long max_pixels) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return std::nullopt;
  std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  const auto size = static_cast<unsigned long>(data.size());
  if (tjDecompressHeader3(tj.get(), data.data(), size, &width, &height, &subsampling, &colourspace) != 0) {
    return std::nullopt;
  }
  if (colourspace != TJCS_YCbCr && colourspace != TJCS_GRAY) return std::nullopt;
  if (width < 1 || height < 1 || static_cast<long long>(width) * height > max_pixels) return std::nullopt;
  const long long fitted_rows = width == width_px ? height : fitted_height(width, height, width_px);
  if (fitted_rows > MAX_HEIGHT_PX) return std::nullopt;

  PageImage page;
  page.width = width;
  page.height = height;
  page.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // Accurate DCT and smooth upsampling: TurboJPEG's defaults, and those of Qt's reader. A warning
  // (corrupt or missing data) makes the call fail too: the file goes to Qt, which says what is wrong.
  constexpr int FLAGS = TJFLAG_STOPONWARNING;
  if (colourspace == TJCS_GRAY) {
    if (tjDecompress2(tj.get(), data.data(), size, page.pixels.data(), width, width, height, TJPF_GRAY, FLAGS) != 0) {
      return std::nullopt;
    }
    return page;
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  if (tjDecompress2(tj.get(), data.data(), size, rgb.data(), width, width * 3, height, TJPF_RGB, FLAGS) != 0) {
    return std::nullopt;
  }
  for (int y = 0; y < height; ++y) {
    grey_from_rgb888(rgb.data() + static_cast<std::size_t>(y) * width * 3, static_cast<std::size_t>(width),
                     page.pixels.data() + static_cast<std::size_t>(y) * width);
  }
  return page;
}

}  // namespace agent
