#include "agent/image/png.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QImage>

#include "agent/render/render.h"
#include "tests/decoder_checks.h"
#include "tests/render_fixtures.h"

namespace agent {
namespace {

using render_fixtures::Bytes;
using render_fixtures::encoded_by_qt;
using render_fixtures::make_png;
using render_fixtures::PngSpec;

constexpr long long MAX_PIXELS = 64LL * 1000 * 1000;

// Gradients in every channel, alpha from clear to solid, and fine detail, where any difference of
// decoding, compositing or grey weights shows.
QImage detailed(int width, int height, QImage::Format format) {
  QImage img(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      img.setPixel(x, y, qRgba((x * 7 + y) % 256, (y * 5) % 256, ((x ^ y) * 3) % 256, (x * 255) / std::max(1, width - 1)));
    }
  }
  return img.convertToFormat(format);
}

// Samples of `channels` bytes per pixel, each a different function of its place.
Bytes samples(int width, int height, int channels) {
  Bytes out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) out.push_back(static_cast<std::uint8_t>((x * (c + 3) + y * (7 - c) + c * 40) % 256));
    }
  }
  return out;
}

// A chunk put in just before IDAT.
Bytes with_chunk(Bytes png, const char* type, const Bytes& data) {
  Bytes chunk;
  render_fixtures::png_chunk(chunk, type, data);
  const auto idat = std::search(png.begin(), png.end(), std::begin("IDAT"), std::begin("IDAT") + 4) - 4;
  png.insert(idat, chunk.begin(), chunk.end());
  return png;
}

Bytes png(int width, int height, int colour_type, int depth, Bytes pixels, Bytes palette = {}, Bytes trns = {}) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.colour_type = colour_type;
  spec.bit_depth = depth;
  spec.samples = std::move(pixels);
  spec.palette = std::move(palette);
  spec.transparency = std::move(trns);
  return make_png(spec);
}

struct Case {
  std::string name;
  Bytes png;
};

std::vector<Case> fast_cases() {
  std::vector<Case> cases;
  // Files as Qt's own writer makes them: compressed, with every row filter.
  cases.push_back({"RGBA from Qt", encoded_by_qt(detailed(333, 97, QImage::Format_ARGB32), "png")});
  cases.push_back({"RGB from Qt", encoded_by_qt(detailed(333, 97, QImage::Format_RGB32), "png")});
  cases.push_back({"grey from Qt", encoded_by_qt(detailed(333, 97, QImage::Format_Grayscale8), "png")});
  cases.push_back({"palette from Qt", encoded_by_qt(detailed(200, 60, QImage::Format_ARGB32).convertToFormat(QImage::Format_Indexed8), "png")});
  cases.push_back({"wide RGBA from Qt", encoded_by_qt(detailed(1152, 40, QImage::Format_ARGB32), "png")});
  cases.push_back({"at the dot width", encoded_by_qt(detailed(576, 30, QImage::Format_ARGB32), "png")});
  cases.push_back({"narrower than the dots", encoded_by_qt(detailed(17, 50, QImage::Format_ARGB32), "png")});
  // Each colour type written plainly.
  for (const auto& [type, channels] : std::vector<std::pair<int, int>>{{0, 1}, {2, 3}, {4, 2}, {6, 4}}) {
    cases.push_back({"colour type " + std::to_string(type), png(91, 33, type, 8, samples(91, 33, channels))});
  }
  Bytes palette;
  for (int i = 0; i < 256; ++i) palette.insert(palette.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 3)});
  cases.push_back({"palette of 256", png(64, 20, 3, 8, samples(64, 20, 1), palette)});
  Bytes alpha;
  for (int i = 0; i < 100; ++i) alpha.push_back(static_cast<std::uint8_t>(i * 2));
  cases.push_back({"palette with alpha for some entries", png(64, 20, 3, 8, samples(64, 20, 1), palette, alpha)});
  // Ancillary chunks that change nothing in the pixels.
  const Bytes rgba = png(40, 12, 6, 8, samples(40, 12, 4));
  cases.push_back({"gAMA", with_chunk(rgba, "gAMA", {0, 0, 0xB1, 0x8F})});
  cases.push_back({"sRGB", with_chunk(rgba, "sRGB", {0})});
  cases.push_back({"tEXt", with_chunk(rgba, "tEXt", render_fixtures::bytes_of(std::string("Comment\0hola", 12)))});
  return cases;
}

TEST(PngFastPath, GivesExactlyTheImagesOfQtsDecoding) {
  for (const Case& c : fast_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(png_to_grey(c.png, 576, MAX_PIXELS).has_value()) << "the fast path did not take it";
    for (const int width : {576, 384, 1000}) test::expect_fast_path_as_qt(c.png, width);
  }
}

TEST(PngFastPath, LeavesOtherFilesToQtAndTheyComeOutAsBefore) {
  const Bytes rgb = png(30, 10, 2, 8, samples(30, 10, 3));
  Bytes missing_end = rgb;
  missing_end.erase(missing_end.end() - 12, missing_end.end());  // IEND gone
  Bytes bad_crc = rgb;
  bad_crc[bad_crc.size() - 20] ^= 0xFF;  // inside IDAT
  Bytes small_palette = {10, 20, 30, 40, 50, 60};  // two entries; the samples reach far past them
  Bytes interlaced = rgb;
  interlaced[28] = 1;
  const std::vector<Case> cases = {
      {"16 bits", png(8, 4, 2, 16, samples(8, 4, 6))},
      {"4-bit grey", png(8, 4, 0, 4, samples(4, 4, 1))},
      {"colour key on RGB", png(30, 10, 2, 8, samples(30, 10, 3), {}, {0, 1, 0, 2, 0, 3})},
      {"colour key on grey", png(30, 10, 0, 8, samples(30, 10, 1), {}, {0, 7})},
      {"palette index past the table", png(30, 10, 3, 8, samples(30, 10, 1), small_palette)},
      {"no IEND", missing_end},
      {"damaged IDAT", bad_crc},
      {"header changed after its CRC", interlaced},
      {"too tall for the page", png(1, 40, 0, 8, Bytes(40, 0))},
      {"not a PNG", render_fixtures::bytes_of("GIF89a")},
      // libpng refuses a chunk whose name is not four letters; libspng passes over it.
      {"a chunk named with a byte that is no letter", with_chunk(rgb, "gAM^", {0, 0, 0xB1, 0x8F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = c.name == "too tall for the page" ? 1000 : 576;
    EXPECT_FALSE(png_to_grey(c.png, width, MAX_PIXELS).has_value());
    test::expect_fast_path_as_qt(c.png, width);
  }
  // Declared larger than allowed: left to the general path, which refuses it by its size.
  EXPECT_FALSE(png_to_grey(png(30, 10, 0, 8, samples(30, 10, 1)), 576, 299).has_value());
}

// A preview's PNG: Qt reads back every pixel as it was, and images with no pixels or fewer
// pixels than their size are refused, not written.
TEST(PngEncoder, WritesEveryGreyExactlyAndRefusesBrokenImages) {
  for (const auto& [width, height] : {std::pair{1, 1}, std::pair{576, 3}, std::pair{383, 257}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    PageImage img;
    img.width = width;
    img.height = height;
    img.pixels = samples(width, height, 1);
    const std::vector<std::uint8_t> file = encode_png(img);
    QImage back;
    ASSERT_TRUE(back.loadFromData(file.data(), static_cast<int>(file.size()), "PNG"));
    ASSERT_EQ(QImage::Format_Grayscale8, back.format());
    ASSERT_EQ(width, back.width());
    ASSERT_EQ(height, back.height());
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(img.pixels[static_cast<std::size_t>(y) * width + x], back.constScanLine(y)[x]) << x << ", " << y;
      }
    }
  }
  PageImage empty;
  EXPECT_THROW(encode_png(empty), std::runtime_error);
  PageImage short_of_pixels;
  short_of_pixels.width = 10;
  short_of_pixels.height = 10;
  short_of_pixels.pixels.assign(99, 0);
  EXPECT_THROW(encode_png(short_of_pixels), std::runtime_error);
}

}  // namespace
}  // namespace agent
