#include "agent/image/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace agent {

namespace {

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of one output sample of a 1-D Lanczos-3 resampling.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// Pixel centres are aligned (source x = (dest x + 0.5) / scale - 0.5); when reducing, the kernel
// is widened by the reduction so that every source pixel contributes.
std::vector<Taps> lanczos_taps(int src, int dst) {
  const double scale = static_cast<double>(dst) / src;
  const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = 3.0 * stretch;
  std::vector<Taps> taps(static_cast<std::size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(src, static_cast<int>(std::ceil(centre + support)));
    Taps& t = taps[static_cast<std::size_t>(i)];
    t.first = lo;
    double sum = 0.0;
    std::vector<double> w;
    for (int j = lo; j < hi; ++j) {
      const double v = lanczos3((j + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || sum == 0.0) {  // cannot happen for src >= 1; keep the nearest pixel
      t.first = std::clamp(static_cast<int>(centre), 0, src - 1);
      t.weights = {1.0f};
      continue;
    }
    t.weights.reserve(w.size());
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return taps;
}

inline std::uint8_t clamp_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Separable Lanczos-3, for the sizes libswscale refuses or scales in two passes.
PageImage lanczos_resize(const PageImage& img, int width, int height) {
  const std::vector<Taps> htaps = lanczos_taps(img.width, width);
  const std::vector<Taps> vtaps = lanczos_taps(img.height, height);
  // Horizontal pass into floats, then vertical pass into bytes.
  std::vector<float> mid(static_cast<std::size_t>(width) * static_cast<std::size_t>(img.height));
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y) * img.width;
    float* out = mid.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const Taps& t = htaps[static_cast<std::size_t>(x)];
      float sum = 0.0f;
      for (std::size_t k = 0; k < t.weights.size(); ++k) sum += t.weights[k] * row[t.first + k];
      out[x] = sum;
    }
  }
  PageImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::vector<float> acc(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    const Taps& t = vtaps[static_cast<std::size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float wk = t.weights[k];
      const float* row = mid.data() + static_cast<std::size_t>(t.first + k) * width;
      for (int x = 0; x < width; ++x) acc[x] += wk * row[x];
    }
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) out[x] = clamp_byte(acc[x]);
  }
  return result;
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

struct AvDeleter {
  void operator()(std::uint8_t* p) const { av_free(p); }
};

// libswscale's SIMD code reads and writes past the end of rows and planes (valgrind shows it
// on exact-size buffers), so it works on copies with aligned, padded rows and spare bytes.
constexpr int SWS_ALIGN = 64;

struct SwsPlane {
  std::unique_ptr<std::uint8_t, AvDeleter> data;
  int stride = 0;
};

SwsPlane sws_plane(int width, int height) {
  SwsPlane plane;
  plane.stride = (width + SWS_ALIGN - 1) / SWS_ALIGN * SWS_ALIGN;
  const std::size_t size = static_cast<std::size_t>(plane.stride) * (static_cast<std::size_t>(height) + 1) + SWS_ALIGN;
  plane.data.reset(static_cast<std::uint8_t*>(av_mallocz(size)));
  if (!plane.data) throw std::bad_alloc();
  return plane;
}

// Lanczos through libswscale; nothing when it refuses the sizes. SWS_ACCURATE_RND keeps flat
// areas exact (without it black comes out as 1 to 13 on large reductions).
std::optional<PageImage> swscale_resize(const PageImage& img, int width, int height) {
  std::unique_ptr<SwsContext, SwsDeleter> ctx(
      sws_getContext(img.width, img.height, AV_PIX_FMT_GRAY8, width, height, AV_PIX_FMT_GRAY8,
                     SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (!ctx) return std::nullopt;
  SwsPlane in = sws_plane(img.width, img.height);
  for (int y = 0; y < img.height; ++y) {
    std::memcpy(in.data.get() + static_cast<std::size_t>(y) * in.stride,
                img.pixels.data() + static_cast<std::size_t>(y) * img.width, static_cast<std::size_t>(img.width));
  }
  SwsPlane out = sws_plane(width, height);
  const std::uint8_t* src[4] = {in.data.get(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {in.stride, 0, 0, 0};
  std::uint8_t* dst[4] = {out.data.get(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {out.stride, 0, 0, 0};
  if (sws_scale(ctx.get(), src, src_stride, 0, img.height, dst, dst_stride) != height) return std::nullopt;
  in.data.reset();
  PageImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(result.pixels.data() + static_cast<std::size_t>(y) * width,
                out.data.get() + static_cast<std::size_t>(y) * out.stride, static_cast<std::size_t>(width));
  }
  return result;
}

// The largest reduction, in either direction, left to libswscale.
constexpr long long MAX_SWS_REDUCTION = 64;

}  // namespace

long long fitted_height(long long width, long long height, long long width_px) {
  const long long num = height * width_px;
  long long q = num / width;
  const long long twice_rest = 2 * (num % width);
  if (twice_rest > width || (twice_rest == width && q % 2 == 1)) ++q;
  return std::max(1LL, q);
}

PageImage fit_width(const PageImage& img, int width_px) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  if (img.width == width_px) return img;
  if (img.width == 0) throw PayloadError("Imagen inválida (ancho 0)");
  if (img.height < 1 || img.width < 0 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height)) {
    throw std::invalid_argument("fit_width: malformed page image");
  }
  const long long fitted = fitted_height(img.width, img.height, width_px);
  if (fitted > std::numeric_limits<int>::max()) throw std::length_error("fit_width: result too tall");
  const int height = static_cast<int>(fitted);
  // Past a reduction of about 200 times libswscale's filter outgrows its limit and it scales in two
  // passes through an intermediate image that it leaves partly uninitialised (valgrind shows the
  // output depending on it); it also refuses some extreme sizes. Those go to our own Lanczos.
  const bool extreme = img.width > MAX_SWS_REDUCTION * static_cast<long long>(width_px) ||
                       img.height > MAX_SWS_REDUCTION * static_cast<long long>(height);
  if (!extreme) {
    if (auto scaled = swscale_resize(img, width_px, height)) return std::move(*scaled);
  }
  return lanczos_resize(img, width_px, height);
}

PageImage fit_width(PageImage&& img, int width_px) {
  if (img.width == width_px) return std::move(img);
  return fit_width(static_cast<const PageImage&>(img), width_px);
}

}  // namespace agent
