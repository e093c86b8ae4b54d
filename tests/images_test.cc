// Image files rendered to page images: colours to BT.601 grey over white, transparency, the fit to
// the printer's dot width and its height limit, the first frame of an animation, files that end
// early or can't be decoded, and pages that depend on the file's bytes alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "agent/render/payload.h"
#include "agent/render/render.h"
#include "tests/decoder_checks.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using ::testing::StartsWith;
using render_fixtures::Bytes;
using render_fixtures::bytes_of;
using render_fixtures::make_png;
using render_fixtures::PngSpec;
using test::expect_pages_or_open_error;
using test::payload_error;
using test::range_in;

Bytes rgba_png(int w, int h, std::array<std::uint8_t, 4> px) {
  PngSpec s{w, h, 6, 8, {}, {}, {}};
  for (int i = 0; i < w * h; ++i) s.samples.insert(s.samples.end(), px.begin(), px.end());
  return make_png(s);
}

TEST(Render, ImageColoursBecomeBt601GreyOverWhite) {
  auto repeat = [](int n, std::initializer_list<std::uint8_t> px) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), px);
    return out;
  };
  struct Case {
    std::string name;
    Bytes file;
    int grey;
  };
  const std::vector<Case> cases = {
      {"red RGB", make_png({4, 2, 2, 8, repeat(8, {255, 0, 0}), {}, {}}), 76},
      {"green RGB", make_png({4, 2, 2, 8, repeat(8, {0, 255, 0}), {}, {}}), 149},
      {"blue BMP", render_fixtures::make_bmp(4, 2, 0, 0, 255), 29},
      {"half-transparent black BMP", render_fixtures::make_bmp_with_alpha(4, 2, 0, 0, 0, 128), 127},
      {"grey", make_png({4, 2, 0, 8, repeat(8, {93}), {}, {}}), 93},
      {"16-bit grey", make_png({4, 2, 0, 16, repeat(8, {0x80, 0x80}), {}, {}}), 128},
      {"16-bit red", make_png({4, 2, 2, 16, repeat(8, {0xFF, 0xFF, 0, 0, 0, 0}), {}, {}}), 76},
      {"opaque red RGBA", rgba_png(4, 2, {255, 0, 0, 255}), 76},
      {"transparent black RGBA", rgba_png(4, 2, {0, 0, 0, 0}), 255},
      {"half-transparent black RGBA", rgba_png(4, 2, {0, 0, 0, 128}), 127},
      {"transparent grey+alpha", make_png({4, 2, 4, 8, repeat(8, {0, 0}), {}, {}}), 255},
      {"16-bit transparent RGBA", make_png({4, 2, 6, 16, repeat(8, {0, 0, 0, 0, 0, 0, 0, 0}), {}, {}}), 255},
      {"16-bit opaque blue RGBA", make_png({4, 2, 6, 16, repeat(8, {0, 0, 0, 0, 255, 255, 255, 255}), {}, {}}), 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PageImage> pages = image_to_images(c.file, 8);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 8);
    EXPECT_EQ(pages[0].height, 4);
    EXPECT_EQ(range_in(pages[0], 0, 0, 8, 4), std::make_pair(c.grey, c.grey));
  }
}

TEST(Render, PaletteTransparencyComesOutWhite) {
  // Index 0 is transparent black, index 1 opaque black, index 2 opaque red: rows of 0, 1, 2.
  PngSpec s{6, 3, 3, 8, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 255, 0, 0}, {0}};
  const std::vector<PageImage> pages = image_to_images(make_png(s), 6);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].height, 3);
  EXPECT_EQ(range_in(pages[0], 0, 0, 6, 1), std::make_pair(255, 255));
  EXPECT_EQ(range_in(pages[0], 0, 1, 6, 2), std::make_pair(0, 0));
  EXPECT_EQ(range_in(pages[0], 0, 2, 6, 3), std::make_pair(76, 76));
}

TEST(Render, ColourKeyOfGreyOrRgbPngStaysOpaque) {
  // A grey or RGB PNG has neither an alpha channel nor a palette: a tRNS colour key does not make
  // its pixels transparent, so the keyed colour prints as it is. Rows: the keyed colour, then
  // another one, which the key must not touch either.
  struct Case {
    std::string name;
    PngSpec spec;
    int keyed;
    int other;
  };
  const std::vector<Case> cases = {
      {"grey, key black", {4, 2, 0, 8, {0, 0, 0, 0, 200, 200, 200, 200}, {}, {0, 0}}, 0, 200},
      {"grey, key 93", {4, 2, 0, 8, {93, 93, 93, 93, 0, 0, 0, 0}, {}, {0, 93}}, 93, 0},
      {"1-bit grey, key black", {8, 2, 0, 1, {0x00, 0xFF}, {}, {0, 0}}, 0, 255},
      {"4-bit grey, key 5 of 15", {2, 2, 0, 4, {0x55, 0xFF}, {}, {0, 5}}, 85, 255},
      {"16-bit grey, key", {2, 2, 0, 16, {0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0}, {}, {0x80, 0x80}}, 128, 0},
      {"RGB, key red",
       {2, 2, 2, 8, {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255}, {}, {0, 255, 0, 0, 0, 0}},
       76,
       29},
      {"16-bit RGB, key black",
       {1, 2, 2, 16, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, {}, {0, 0, 0, 0, 0, 0}},
       0,
       76},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PageImage> pages = image_to_images(make_png(c.spec), c.spec.width);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].height, 2);
    EXPECT_EQ(range_in(pages[0], 0, 0, c.spec.width, 1), std::make_pair(c.keyed, c.keyed));
    EXPECT_EQ(range_in(pages[0], 0, 1, c.spec.width, 2), std::make_pair(c.other, c.other));
  }
}

TEST(Render, TransparentImageFittedIsAllWhite) {
  // A transparent area with a black colour value must not show through the resize.
  const std::vector<PageImage> pages = image_to_images(rgba_png(1152, 30, {0, 0, 0, 0}), 576);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 576);
  EXPECT_EQ(pages[0].height, 15);
  EXPECT_EQ(range_in(pages[0], 0, 0, 576, 15), std::make_pair(255, 255));
}

TEST(Render, ImageIsFittedAndItsHeightLimited) {
  const Bytes tall = make_png({100, 6000, 0, 8, Bytes(600000, 0), {}, {}});
  EXPECT_EQ(payload_error([&] { image_to_images(tall, 576); }), "La imagen supera el alto máximo (32000 px)");
  const std::vector<PageImage> narrow = image_to_images(tall, 384);
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].width, 384);
  EXPECT_EQ(narrow[0].height, 23040);
  EXPECT_EQ(range_in(narrow[0], 0, 0, 384, 23040), std::make_pair(0, 0));
  // Already as wide as the dot width: the pixels come through as they are.
  PngSpec ramp{256, 2, 0, 8, {}, {}, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 256; ++x) ramp.samples.push_back(static_cast<std::uint8_t>(x));
  const PageImage same = image_to_images(make_png(ramp), 256)[0];
  EXPECT_EQ(same.pixels, ramp.samples);
}

TEST(Render, ImageFirstFrameAndStoredOrientation) {
  // The first frame of an animation (black), not the second (white).
  const std::vector<PageImage> gif = image_to_images(render_fixtures::two_frame_gif(), 4);
  ASSERT_EQ(gif.size(), 1u);
  EXPECT_EQ(gif[0].height, 4);
  EXPECT_EQ(range_in(gif[0], 0, 0, 4, 4), std::make_pair(0, 0));

  // A JPEG 40 x 20 tagged "rotate 90" (an Exif APP1 segment with Orientation 6) stays 40 x 20:
  // the tag is not applied.
  QImage picture(40, 20, QImage::Format_RGB32);
  picture.fill(qRgb(128, 128, 128));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&buffer, "jpeg"));
  const Bytes exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8,
                      0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  Bytes file(jpeg.begin(), jpeg.end());
  file.insert(file.begin() + 2, exif.begin(), exif.end());
  {
    // The tag is there: a reader that applies it turns the picture upright.
    QByteArray data(reinterpret_cast<const char*>(file.data()), static_cast<qsizetype>(file.size()));
    QBuffer in(&data);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in);
    reader.setAutoTransform(true);
    ASSERT_EQ(reader.read().size(), QSize(20, 40));
  }
  ASSERT_EQ(kind_name(detect_kind(file, std::nullopt)), "image");
  const std::vector<PageImage> pages = image_to_images(file, 40);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 20);
  const auto [lo, hi] = range_in(pages[0], 0, 0, 40, 20);
  EXPECT_GE(lo, 125);
  EXPECT_LE(hi, 131);
}

// A JPEG of a 96 x 64 colour gradient, as Qt writes it: baseline, one scan, ending in EOI.
Bytes gradient_jpeg() {
  QImage picture(96, 64, QImage::Format_RGB32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) picture.setPixel(x, y, qRgb(x * 2, y * 3, (x + y) % 256));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(picture.save(&buffer, "jpeg", 90));
  return Bytes(jpeg.begin(), jpeg.end());
}

TEST(Render, ImageFileThatEndsEarlyIsRefused) {
  // Qt's readers hand back a JPEG or a BMP whose data stops inside the picture as if it were whole
  // (grey or leftover rows where the data is missing); such a file is a decoding failure.
  const std::string cut_short =
      "No se pudo abrir la imagen: datos de imagen incompletos: el archivo termina antes que la imagen";
  const Bytes jpeg = gradient_jpeg();
  ASSERT_GT(jpeg.size(), 1000u);
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);  // EOI
  ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  const Bytes bmp = render_fixtures::make_bmp(30, 20, 10, 200, 30);  // 54 + 20 rows of 92 bytes
  const Bytes gif = render_fixtures::two_frame_gif();
  ASSERT_EQ(gif[27], 0x2C);  // the first image descriptor
  struct Case {
    std::string name;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"JPEG cut in its scan",
       Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 3 / 4))},
      {"JPEG without its last 40 bytes", Bytes(jpeg.begin(), jpeg.end() - 40)},
      {"BMP without its last row", Bytes(bmp.begin(), bmp.end() - 92)},
      {"BMP one byte short", Bytes(bmp.begin(), bmp.end() - 1)},
      {"BMP cut in half", Bytes(bmp.begin(), bmp.begin() + 54 + 10 * 92)},
      // The first frame's data sub-block starts at byte 38: length 2, two bytes, terminator.
      {"GIF cut inside its first frame", Bytes(gif.begin(), gif.begin() + 40)},
      {"GIF cut before its first frame ends", Bytes(gif.begin(), gif.begin() + 41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_error([&] { image_to_images(c.data, 96); }), cut_short);
  }
  // Whole files decode, also a JPEG that lacks only its final EOI marker and a BMP with bytes
  // after its pixels.
  Bytes padded = bmp;
  padded.insert(padded.end(), 16, 0);
  // The second frame is never used, so a GIF cut after the first one still gives it.
  const Bytes first_frame_only(gif.begin(), gif.begin() + 42);
  for (const Bytes* whole : std::vector<const Bytes*>{&jpeg, &bmp, &padded, &gif, &first_frame_only}) {
    const std::vector<PageImage> pages = image_to_images(*whole, 96);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 96);
  }
  const std::vector<PageImage> no_eoi = image_to_images(Bytes(jpeg.begin(), jpeg.end() - 2), 96);
  ASSERT_EQ(no_eoi.size(), 1u);
  EXPECT_EQ(no_eoi[0].height, 64);
  // (299 x 10 + 587 x 200 + 114 x 30) / 1000 = 123 on every pixel of the whole BMP.
  EXPECT_EQ(image_to_images(bmp, 30)[0].pixels, std::vector<std::uint8_t>(30 * 20, 123));
  // The reader passes over a pixel data offset past the end and takes the pixels after the header.
  Bytes offset_past_end = bmp;
  std::copy_n(Bytes{0xF0, 0xFF, 0xFF, 0x7F}.begin(), 4, offset_past_end.begin() + 10);
  EXPECT_EQ(image_to_images(offset_past_end, 30)[0].pixels, std::vector<std::uint8_t>(30 * 20, 123));
}

// Leaves `value` in freed memory, in a few blocks of each of `sizes` bytes, as an earlier ticket of
// the same worker leaves its pixels: an allocation of such a size soon after is likely to be given
// one of them as it is.
void leave_in_freed_memory(std::uint8_t value, std::initializer_list<std::size_t> sizes) {
  std::vector<void*> blocks;
  for (const std::size_t size : sizes) {
    for (int i = 0; i < 4; ++i) {
      void* block = std::malloc(size);
      ASSERT_NE(block, nullptr);
      volatile auto* bytes = static_cast<volatile std::uint8_t*>(block);  // written, whatever follows
      for (std::size_t k = 0; k < size; ++k) bytes[k] = value;
      blocks.push_back(block);
    }
  }
  for (void* block : blocks) std::free(block);
}

// A still WebP of `width` x `height` in one grey, as Qt writes it losslessly.
Bytes grey_webp(int width, int height, int grey) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(qRgb(grey, grey, grey));
  QByteArray webp;
  QBuffer buffer(&webp);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(picture.save(&buffer, "webp", 100));
  return Bytes(webp.begin(), webp.end());
}

TEST(Render, ImagePageDependsOnItsBytesAlone) {
  // Qt's readers leave the pixels that a damaged or sparse file does not give as the memory held
  // them, which may be an earlier ticket of the same worker. Each file here, decoded again and again
  // after other contents were left in freed memory of the size its picture takes, gives the same
  // page or the same refusal every time, and where it draws nothing the page is white.
  //
  // 58 bytes that the image fuzz target found: "BM", then a pixel data offset (0x0C000000) far past
  // the end, an info header size (0x7C000000) of no known kind, which Qt's reader takes for the
  // 12-byte core header of a 72 x 119 picture of 32 bits, and nothing like its pixels.
  const Bytes damaged_header = {
      0x42, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00,
      0x00, 0x00, 0x7C, 0x48, 0x00, 0x77, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x54, 0x00, 0x30,
      0x00, 0x00, 0x00, 0x00, 0x0C, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x49};
  // 96 x 16, palette index 0 black and 1 grey 90, drawn from the bottom: six whole rows, then ten
  // pixels, a move 50 to the right and the 36 pixels to the row's end, then the end of the bitmap:
  // the nine rows above are never drawn, and neither are the 50 pixels skipped.
  Bytes rle;
  for (int row = 0; row < 6; ++row) rle.insert(rle.end(), {96, 1, 0, 0});
  rle.insert(rle.end(), {10, 1, 0, 2, 50, 0, 36, 1, 0, 0, 0, 1});
  const Bytes sparse_rle = render_fixtures::make_rle8_bmp(96, 16, {{0, 0, 0}, {90, 90, 90}}, rle);
  const Bytes still = grey_webp(16, 10, 60);
  ASSERT_GT(still.size(), 16u);
  ASSERT_TRUE(std::equal(still.begin() + 12, still.begin() + 15, "VP8"));  // the bitstream comes first
  const Bytes opaque_animation = render_fixtures::animated_webp(still, 16, 10, 40, 30, 4, 6, false);
  const Bytes alpha_animation = render_fixtures::animated_webp(still, 16, 10, 40, 30, 4, 6, true);
  const std::string cut_short =
      "No se pudo abrir la imagen: datos de imagen incompletos: el archivo termina antes que la imagen";
  const std::string no_icns = "No se pudo abrir la imagen: formato de imagen no admitido: icns";
  const std::string unread_background =
      "No se pudo abrir la imagen: el primer cuadro del GIF no cubre la imagen y su color de fondo no está "
      "definido";
  const auto frame_on_white = [](const PageImage& page) {
    ASSERT_EQ(page.height, 30);
    EXPECT_EQ(range_in(page, 0, 0, 40, 6), std::make_pair(255, 255));
    EXPECT_EQ(range_in(page, 0, 16, 40, 30), std::make_pair(255, 255));
    EXPECT_EQ(range_in(page, 0, 6, 4, 16), std::make_pair(255, 255));
    EXPECT_EQ(range_in(page, 20, 6, 40, 16), std::make_pair(255, 255));
    const auto [lo, hi] = range_in(page, 4, 6, 20, 16);
    EXPECT_GE(lo, 57);
    EXPECT_LE(hi, 63);
  };
  struct Case {
    std::string name;
    Bytes file;
    int width_px;
    std::size_t picture_bytes;  // what the decoded picture takes
    std::string message;        // the refusal, or empty for a page checked by `page`
    std::function<void(const PageImage&)> page;
  };
  const std::vector<Case> cases = {
      {"BMP with a damaged header", damaged_header, 576, 72 * 119 * 4, cut_short, {}},
      {"run-length BMP that skips pixels and ends early", sparse_rle, 96, 96 * 16, "",
       [](const PageImage& page) {
         ASSERT_EQ(page.height, 16);
         EXPECT_EQ(range_in(page, 0, 0, 96, 9), std::make_pair(255, 255));
         EXPECT_EQ(range_in(page, 0, 9, 10, 10), std::make_pair(90, 90));
         EXPECT_EQ(range_in(page, 10, 9, 60, 10), std::make_pair(255, 255));
         EXPECT_EQ(range_in(page, 60, 9, 96, 10), std::make_pair(90, 90));
         EXPECT_EQ(range_in(page, 0, 10, 96, 16), std::make_pair(90, 90));
       }},
      {"animated WebP whose first frame covers part of it", opaque_animation, 40, 40 * 30 * 4, "",
       frame_on_white},
      {"the same with alpha", alpha_animation, 40, 40 * 30 * 4, "", frame_on_white},
      {"Apple icon whose run-length data stops early", render_fixtures::icns_rle_icon(300), 16, 16 * 16 * 4,
       no_icns, {}},
      {"whole Apple icon", render_fixtures::icns_rle_icon(10000), 16, 16 * 16 * 4, no_icns, {}},
      {"GIF whose small first frame has colours of its own", render_fixtures::small_frame_gif(true), 4,
       4 * 4 * 4, unread_background, {}},
      {"the same in the global colours", render_fixtures::small_frame_gif(false), 4, 4 * 4 * 4, "",
       [](const PageImage& page) {
         ASSERT_EQ(page.height, 4);
         EXPECT_EQ(range_in(page, 1, 1, 3, 3), std::make_pair(255, 255));  // the frame, in white
         EXPECT_EQ(range_in(page, 0, 0, 4, 1), std::make_pair(0, 0));      // the background, black
         EXPECT_EQ(range_in(page, 0, 3, 4, 4), std::make_pair(0, 0));
         EXPECT_EQ(range_in(page, 0, 1, 1, 3), std::make_pair(0, 0));
         EXPECT_EQ(range_in(page, 3, 1, 4, 3), std::make_pair(0, 0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test::Decoded> outcomes;
    for (const std::uint8_t left : {0x00, 0xFF, 0x5A, 0xC3, 0x11, 0x80}) {
      leave_in_freed_memory(left, {c.picture_bytes});
      outcomes.push_back(test::decoded_by(c.file, c.width_px, ImageDecoders::fastest));
    }
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
      SCOPED_TRACE("decoding " + std::to_string(i + 1));
      EXPECT_EQ(outcomes[i].error, outcomes[0].error);
      ASSERT_EQ(outcomes[i].pages.size(), outcomes[0].pages.size());
      if (!outcomes[0].pages.empty()) {
        EXPECT_TRUE(outcomes[i].pages[0].pixels == outcomes[0].pages[0].pixels);
      }
    }
    EXPECT_EQ(outcomes[0].error, c.message);
    if (c.page) {
      ASSERT_EQ(outcomes[0].pages.size(), 1u);
      EXPECT_EQ(outcomes[0].pages[0].width, c.width_px);
      c.page(outcomes[0].pages[0]);
    }
  }
}

TEST(Render, ImageThatCannotBeDecoded) {
  const Bytes good = rgba_png(64, 64, {10, 20, 30, 255});
  struct Case {
    std::string name;
    Bytes data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text", bytes_of("Hola, mundo"), "No se pudo abrir la imagen: formato de imagen no reconocido"},
      {"empty", {}, "No se pudo abrir la imagen: formato de imagen no reconocido"},
      {"PNG signature only", Bytes(good.begin(), good.begin() + 8), "No se pudo abrir la imagen: "},
      {"truncated PNG", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       "No se pudo abrir la imagen: "},
      {"PNG without its end", Bytes(good.begin(), good.end() - 30), "No se pudo abrir la imagen: "},
      {"declares 100000x100000", render_fixtures::png_declaring(100000, 100000),
       "No se pudo abrir la imagen: la imagen declara 100000x100000 px; el máximo es 64 megapíxeles"},
      {"declares 8001x8000", render_fixtures::png_declaring(8001, 8000),
       "No se pudo abrir la imagen: la imagen declara 8001x8000 px; el máximo es 64 megapíxeles"},
      {"BMP header only", Bytes{'B', 'M', 0, 0}, "No se pudo abrir la imagen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = payload_error([&] { image_to_images(c.data, 576); });
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(message, StartsWith(c.message));
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(Render, DamagedImageNeverCrashes) {
  PngSpec s{40, 30, 6, 8, {}, {}, {}};
  for (int i = 0; i < 40 * 30; ++i) s.samples.insert(s.samples.end(), {std::uint8_t(i), std::uint8_t(i * 7), 9, std::uint8_t(i * 3)});
  expect_pages_or_open_error(make_png(s), "No se pudo abrir la imagen: ",
                             [](const Bytes& b) { return image_to_images(b, 576); });
  expect_pages_or_open_error(render_fixtures::make_bmp(40, 30, 10, 200, 30), "No se pudo abrir la imagen: ",
                             [](const Bytes& b) { return image_to_images(b, 576); });
}

}  // namespace
}  // namespace agent
