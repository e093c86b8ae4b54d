#include "agent/image/jpeg.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

#include "agent/render/render.h"
#include "tests/decoder_checks.h"
#include "tests/render_fixtures.h"

namespace agent {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr long long MAX_PIXELS = 64LL * 1000 * 1000;

// Gradients, edges and fine detail in every channel: subsampling, the inverse DCT and the colour
// conversion all show in them.
std::vector<std::uint8_t> pixels(int width, int height, int channels) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool bar = (y / 9) % 4 == 0 && (x / 7) % 3 != 0;
      for (int c = 0; c < channels; ++c) {
        out.push_back(bar ? static_cast<std::uint8_t>(20 + 30 * c) : static_cast<std::uint8_t>((x * (3 + c) + y * (5 - c)) % 256));
      }
    }
  }
  return out;
}

// A JPEG made by libjpeg-turbo's own encoder.
Bytes encoded(int width, int height, int subsampling, int flags, int quality = 85) {
  tjhandle tj = tjInitCompress();
  const bool grey = subsampling == TJSAMP_GRAY;
  const std::vector<std::uint8_t> src = pixels(width, height, grey ? 1 : 3);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, src.data(), width, 0, height, grey ? TJPF_GRAY : TJPF_RGB, &out, &size, subsampling,
                             quality, flags);
  Bytes jpeg = rc == 0 ? Bytes(out, out + size) : Bytes();
  tjFree(out);
  tjDestroy(tj);
  if (jpeg.empty()) throw std::runtime_error("tjCompress2 failed");
  return jpeg;
}

struct Case {
  std::string name;
  Bytes jpeg;
};

TEST(JpegFastPath, GivesExactlyTheImagesOfQtsDecoding) {
  QImage qt_picture(301, 117, QImage::Format_RGB32);
  for (int y = 0; y < qt_picture.height(); ++y) {
    for (int x = 0; x < qt_picture.width(); ++x) qt_picture.setPixel(x, y, qRgb((x * 5) % 256, (y * 9) % 256, (x ^ y) % 256));
  }
  const std::vector<Case> cases = {
      {"4:2:0", encoded(333, 97, TJSAMP_420, 0)},
      {"4:2:2", encoded(333, 97, TJSAMP_422, 0)},
      {"4:4:4", encoded(333, 97, TJSAMP_444, 0)},
      {"4:4:0", encoded(160, 61, TJSAMP_440, 0)},
      {"4:1:1", encoded(333, 97, TJSAMP_411, 0)},
      {"grey", encoded(333, 97, TJSAMP_GRAY, 0)},
      {"progressive", encoded(333, 97, TJSAMP_420, TJFLAG_PROGRESSIVE)},
      {"at the dot width", encoded(576, 300, TJSAMP_420, 0, 95)},
      {"wider than the dots", encoded(1152, 40, TJSAMP_420, 0)},
      {"written by Qt", render_fixtures::encoded_by_qt(qt_picture, "jpeg", 80)},
      {"grey written by Qt", render_fixtures::encoded_by_qt(qt_picture.convertToFormat(QImage::Format_Grayscale8), "jpeg", 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(jpeg_to_grey(c.jpeg, 576, MAX_PIXELS).has_value()) << "the fast path did not take it";
    for (const int width : {576, 384, 1000}) test::expect_fast_path_as_qt(c.jpeg, width);
  }
}

TEST(JpegFastPath, LeavesOtherFilesToQtAndTheyComeOutAsBefore) {
  const Bytes whole = encoded(200, 80, TJSAMP_420, 0);
  tjhandle tj = tjInitCompress();
  std::vector<std::uint8_t> cmyk(64 * 32 * 4, 90);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(0, tjCompress2(tj, cmyk.data(), 64, 0, 32, TJPF_CMYK, &out, &size, TJSAMP_444, 90, 0));
  const Bytes cmyk_jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  const std::vector<Case> cases = {
      {"cut short", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3))},
      {"CMYK", cmyk_jpeg},
      {"too tall for the page", encoded(8, 300, TJSAMP_444, 0)},
      {"not a JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = c.name == "too tall for the page" ? 1000 : 576;
    EXPECT_FALSE(jpeg_to_grey(c.jpeg, width, MAX_PIXELS).has_value());
    test::expect_fast_path_as_qt(c.jpeg, width);
  }
  EXPECT_FALSE(jpeg_to_grey(whole, 576, 199 * 80).has_value());
}

}  // namespace
}  // namespace agent
