#include "agent/print/escpos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/dither_reference.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using test::filled;

// 10 x 2: row 0 all black; row 1 grey 200 in columns 0..8 and 159 in column 9.
PageImage worked_example() {
  PageImage img = filled(10, 2, 0);
  std::fill(img.pixels.begin() + 10, img.pixels.end(), 200);
  img.pixels[19] = 159;
  return img;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Escpos, WorkedExampleTicketByteForByte) {
  const Bytes expected = {0x1B, 0x40, 0x1B, 0x61, 0x00,                    // init, left
                          0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00,  // band header
                          0xFF, 0xC0, 0x00, 0x40,                          // two rows
                          0x1B, 0x64, 0x04,                                // feed 4
                          0x1D, 0x56, 0x42, 0x00};                         // partial cut
  const Bytes ticket = build_ticket({worked_example()});
  ASSERT_EQ(ticket.size(), 24u);
  EXPECT_EQ(ticket, expected);

  TicketOptions with_drawer;
  with_drawer.drawer = true;
  const Bytes ticket_drawer = build_ticket({worked_example()}, with_drawer);
  ASSERT_EQ(ticket_drawer.size(), 29u);
  EXPECT_EQ(ticket_drawer, concat({expected, {0x1B, 0x70, 0x00, 0x19, 0xFA}}));
}

TEST(Escpos, LeftMarginShiftsThePageRight) {
  EXPECT_THAT(raster(worked_example(), 160, false, 3),
              ElementsAre(0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 0x1F, 0xF8, 0x00, 0x08));

  TicketOptions margin;
  margin.left_pad = 3;
  const Bytes ticket = build_ticket({worked_example()}, margin);
  EXPECT_EQ(ticket, concat({{0x1B, 0x40, 0x1B, 0x61, 0x00},
                            {0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 0x1F, 0xF8, 0x00, 0x08},
                            {0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00}}));

  // A margin that makes the row one byte wider: 10 + 7 = 17 columns -> 3 bytes per row.
  EXPECT_THAT(raster(worked_example(), 160, false, 7),
              ElementsAre(0x1D, 0x76, 0x30, 0x00, 0x03, 0x00, 0x02, 0x00,  //
                          0x01, 0xFF, 0x80, 0x00, 0x00, 0x80));
  // Zero and negative margins leave the page as it is.
  EXPECT_EQ(raster(worked_example(), 160, false, 0), raster(worked_example(), 160, false, -5));
}

TEST(Escpos, LeftMarginWithDitherStaysWhite) {
  // A dithered half-grey page behind an 8-dot margin: the margin byte of every row stays empty
  // while the page itself gets about half of its dots.
  const Bytes band = raster(filled(32, 40, 128), 160, true, 8);
  ASSERT_EQ(band.size(), 8u + 40 * 5);
  EXPECT_THAT(Bytes(band.begin(), band.begin() + 8),
              ElementsAre(0x1D, 0x76, 0x30, 0x00, 0x05, 0x00, 0x28, 0x00));
  std::size_t page_dots = 0;
  for (int y = 0; y < 40; ++y) {
    const auto row = band.begin() + 8 + y * 5;
    EXPECT_EQ(row[0], 0x00) << "row " << y;
    for (int b = 1; b < 5; ++b) page_dots += static_cast<std::size_t>(std::popcount(row[b]));
  }
  EXPECT_NEAR(static_cast<double>(page_dots) / (32 * 40), 0.5, 0.05);
}

TEST(Escpos, TallPageSplitsIntoBandsOf128Rows) {
  // Row y of a 576-wide page is black in the byte column (y % 72) only, so every slice is checkable.
  PageImage page = filled(576, 300, 255);
  for (int y = 0; y < 300; ++y) {
    const int col = (y % 72) * 8;
    std::fill_n(page.pixels.begin() + y * 576 + col, 8, 0);
  }
  const Bytes out = raster(page);
  ASSERT_EQ(out.size(), 3u * 8 + 300u * 72);

  struct BandCase {
    std::size_t offset;
    std::vector<std::uint8_t> header;
    int first_row;
    int rows;
  };
  const std::vector<BandCase> cases = {
      {0, {0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x80, 0x00}, 0, 128},
      {8 + 128 * 72, {0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x80, 0x00}, 128, 128},
      {16 + 256 * 72, {0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x2C, 0x00}, 256, 44},
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE("band at row " + std::to_string(c.first_row));
    EXPECT_EQ(Bytes(out.begin() + c.offset, out.begin() + c.offset + 8), c.header);
    for (int r = 0; r < c.rows; ++r) {
      const int y = c.first_row + r;
      const auto row = out.begin() + c.offset + 8 + r * 72;
      for (int b = 0; b < 72; ++b) {
        ASSERT_EQ(row[b], b == y % 72 ? 0xFF : 0x00) << "row " << y << " byte " << b;
      }
    }
  }
}

TEST(Escpos, BandBoundaryAt128Rows) {
  struct Case {
    int height;
    std::vector<std::vector<std::uint8_t>> headers;
  };
  const std::vector<Case> cases = {
      {1, {{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00}}},
      {127, {{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x7F, 0x00}}},
      {128, {{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x80, 0x00}}},
      {129,
       {{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x80, 0x00}, {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00}}},
      {256,
       {{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x80, 0x00}, {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x80, 0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("height " + std::to_string(c.height));
    const Bytes out = raster(filled(8, c.height, 0));
    ASSERT_EQ(out.size(), c.headers.size() * 8 + static_cast<std::size_t>(c.height));
    std::size_t pos = 0;
    for (const auto& header : c.headers) {
      EXPECT_EQ(Bytes(out.begin() + pos, out.begin() + pos + 8), header);
      const std::size_t rows = header[6] | (header[7] << 8);
      EXPECT_TRUE(
          std::all_of(out.begin() + pos + 8, out.begin() + pos + 8 + rows, [](auto b) { return b == 0xFF; }));
      pos += 8 + rows;
    }
  }
  EXPECT_TRUE(raster(filled(8, 0, 0)).empty());
}

TEST(Escpos, BandHeaderCountsAreLowByteFirst) {
  // 2248 dots (2048 + a 200 margin) -> 281 bytes per row = 0x0119.
  const Bytes out = raster(filled(2048, 2, 0), 160, false, 200);
  EXPECT_THAT(Bytes(out.begin(), out.begin() + 8),
              ElementsAre(0x1D, 0x76, 0x30, 0x00, 0x19, 0x01, 0x02, 0x00));
  ASSERT_EQ(out.size(), 8u + 2 * 281);
  // 200 white columns = 25 zero bytes, then 256 bytes of dots.
  EXPECT_TRUE(std::all_of(out.begin() + 8, out.begin() + 8 + 25, [](auto b) { return b == 0x00; }));
  EXPECT_TRUE(std::all_of(out.begin() + 8 + 25, out.begin() + 8 + 281, [](auto b) { return b == 0xFF; }));
}

TEST(Escpos, FeedClampsItsLineCount) {
  struct Case {
    int lines;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {-1, {}},
      {-300, {}},
      {1, {0x1B, 0x64, 0x01}},
      {4, {0x1B, 0x64, 0x04}},
      {255, {0x1B, 0x64, 0xFF}},
      {300, {0x1B, 0x64, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("lines " + std::to_string(c.lines));
    EXPECT_EQ(feed(c.lines), c.expected);
  }
}

TEST(Escpos, CutAndDrawerCommands) {
  EXPECT_THAT(cut(), ElementsAre(0x1D, 0x56, 0x42, 0x00));
  EXPECT_THAT(cut(true), ElementsAre(0x1D, 0x56, 0x42, 0x00));
  EXPECT_THAT(cut(false), ElementsAre(0x1D, 0x56, 0x41, 0x00));
  EXPECT_THAT(open_drawer(), ElementsAre(0x1B, 0x70, 0x00, 0x19, 0xFA));
  EXPECT_THAT(open_drawer(1), ElementsAre(0x1B, 0x70, 0x01, 0x19, 0xFA));
  EXPECT_THAT(open_drawer(7), ElementsAre(0x1B, 0x70, 0x01, 0x19, 0xFA));
}

TEST(Escpos, NamedCommandConstants) {
  EXPECT_EQ(ESC, 0x1B);
  EXPECT_EQ(GS, 0x1D);
  EXPECT_THAT(INIT, ElementsAre(0x1B, 0x40));
  EXPECT_THAT(ALIGN_LEFT, ElementsAre(0x1B, 0x61, 0x00));
  EXPECT_THAT(ALIGN_CENTER, ElementsAre(0x1B, 0x61, 0x01));
  EXPECT_EQ(BAND_ROWS, 128);
}

std::vector<std::uint8_t> plain_threshold(const PageImage& img, int t) {
  const int w = img.width, bpr = (w + 7) / 8;
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(bpr) * img.height, 0);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < w; ++x) {
      if (img.pixels[y * w + x] < t) packed[y * bpr + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return packed;
}

TEST(Escpos, DitherAndThresholdOfPaperInkAndGreysMatchThePlainRules) {
  // Runs of white and black next to greys and noise, at widths that are and are not multiples of
  // eight (some narrower than the stagger of rows diffused together), on 90 rows (two groups of
  // thirty-two and 26 rows after them) and on 301 (many groups), and with a left margin.
  std::uint32_t seed = 12345;
  const auto random = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{
           {1, 90}, {3, 90}, {8, 90}, {13, 90}, {64, 90}, {71, 90}, {203, 90}, {576, 90}, {13, 301}, {576, 301}}) {
    PageImage img = filled(width, height, 255);
    for (int y = 0; y < img.height; ++y) {
      int band = 0, left = 0;  // runs of 1 to 24 pixels of one kind, changing from row to row
      for (int x = 0; x < width; ++x) {
        if (left-- == 0) {
          band = static_cast<int>(random() % 4);
          left = static_cast<int>(random() % 24);
        }
        std::uint8_t v = 255;
        if (band == 1) v = 0;
        if (band == 2) v = static_cast<std::uint8_t>(random() & 0xFF);
        if (band == 3) v = static_cast<std::uint8_t>(x % 2 == 0 ? 250 : 255);
        img.pixels[y * width + x] = v;
      }
    }
    SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(height) + " rows");
    EXPECT_EQ(to_bilevel(img, 160, true).packed, plain_dither(img));
    for (const int t : {1, 2, 128, 160, 253, 254}) {
      EXPECT_EQ(to_bilevel(img, t).packed, plain_threshold(img, t)) << "threshold " << t;
    }
    PageImage padded = filled(width + 5, img.height, 255);
    for (int y = 0; y < img.height; ++y) {
      std::copy_n(img.pixels.begin() + y * width, width, padded.pixels.begin() + y * (width + 5) + 5);
    }
    const Bytes with_margin = raster(img, 160, true, 5);
    const Bytes reference = raster(padded, 160, true, 0);
    EXPECT_EQ(with_margin, reference);
    // A ticket of this one page behind the margin.
    TicketOptions one_page;
    one_page.dither = true;
    one_page.left_pad = 5;
    one_page.feed_lines = 0;
    one_page.do_cut = false;
    Bytes ticket = {0x1B, 0x40, 0x1B, 0x61, 0x00};
    ticket.insert(ticket.end(), reference.begin(), reference.end());
    EXPECT_EQ(build_ticket({img}, one_page), ticket);
  }
}

TEST(Escpos, TicketsOfPagesReducedWhereTheyAreDrawnAreTheTicketsOfTheGreyPages) {
  // The render workers hand pages back as their dots: a ticket framed from them is the ticket
  // made of the grey pages, for every rule, margin, page width and band split.
  std::uint32_t seed = 99;
  const auto random = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const auto page = [&](int width, int height) {
    PageImage img = filled(width, height, 255);
    for (std::uint8_t& v : img.pixels) v = static_cast<std::uint8_t>(random() % 3 == 0 ? random() & 0xFF : 255);
    return img;
  };
  const std::vector<std::vector<PageImage>> tickets = {
      {page(1, 1)},    {page(13, 127)}, {page(203, 128)}, {page(576, 129)},
      {page(576, 300), page(576, 17), page(576, 256)},  // pages follow each other
  };
  for (const bool dither : {false, true}) {
    for (const int threshold : {1, 100, 254}) {
      for (const int pad : {0, 3, 8, 13, 200}) {
        TicketOptions options;
        options.threshold = threshold;
        options.dither = dither;
        options.left_pad = pad;
        options.drawer = true;
        for (const std::vector<PageImage>& pages : tickets) {
          SCOPED_TRACE(std::string(dither ? "dither" : "threshold " + std::to_string(threshold)) + ", pad " +
                       std::to_string(pad) + ", " + std::to_string(pages.size()) + " page(s) " +
                       std::to_string(pages[0].width) + " wide");
          std::vector<DotImage> dots;
          for (const PageImage& img : pages) {
            dots.push_back(to_dots(img, options.dot_rule()));
            EXPECT_EQ(img.width + pad, dots.back().width);
            EXPECT_EQ(img.height, dots.back().height);
            EXPECT_EQ((img.width + pad + 7) / 8, dots.back().bytes_per_row);
          }
          EXPECT_EQ(build_ticket(pages, options), build_dot_ticket(dots, options));
        }
      }
    }
  }
  // Dots cut short are no page: refused, not read past their end.
  DotImage short_page = to_dots(page(16, 4), {});
  short_page.packed.pop_back();
  EXPECT_THROW(build_dot_ticket({short_page}), std::invalid_argument);
}

TEST(Escpos, EmptyPageListStillInitialisesFeedsCutsAndPulses) {
  TicketOptions all;
  all.drawer = true;
  EXPECT_THAT(build_ticket({}, all), ElementsAre(0x1B, 0x40, 0x1B, 0x61, 0x00,  //
                                                 0x1B, 0x64, 0x04,              //
                                                 0x1D, 0x56, 0x42, 0x00,        //
                                                 0x1B, 0x70, 0x00, 0x19, 0xFA));
  EXPECT_THAT(build_ticket({}),
              ElementsAre(0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00));
}

TEST(Escpos, NoFeedAndNoCutEndsAfterTheLastBand) {
  TicketOptions bare;
  bare.feed_lines = 0;
  bare.do_cut = false;
  EXPECT_THAT(build_ticket({worked_example()}, bare),
              ElementsAre(0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 0xFF,
                          0xC0, 0x00, 0x40));
  bare.drawer = true;
  const Bytes with_pulse = build_ticket({worked_example()}, bare);
  ASSERT_EQ(with_pulse.size(), 22u);
  EXPECT_THAT(Bytes(with_pulse.end() - 8, with_pulse.end()),
              ElementsAre(0xC0, 0x00, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA));
}

TEST(Escpos, PagesFollowEachOtherWithoutSeparation) {
  // Two pages of different widths and the options by name: threshold 201 makes grey 200 print too.
  TicketOptions opts;
  opts.threshold = 201;
  opts.feed_lines = 2;
  const Bytes ticket = build_ticket({worked_example(), filled(3, 1, 0)}, opts);
  EXPECT_THAT(ticket, ElementsAre(0x1B, 0x40, 0x1B, 0x61, 0x00,                          //
                                  0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00,        //
                                  0xFF, 0xC0, 0xFF, 0xC0,                                //
                                  0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0xE0,  //
                                  0x1B, 0x64, 0x02, 0x1D, 0x56, 0x42, 0x00));
}

TEST(Escpos, ALongTicketHasEveryPageInItsPlace) {
  // Twenty pages of different sizes and greys behind a margin, and three large ones (one of a
  // height that is no whole number of bands): the ticket is each page's bands in page order,
  // between the same opening and ending, dithered or not.
  std::vector<PageImage> pages;
  const auto add = [&](int width, int height, int seed) {
    PageImage page = filled(width, height, 0);
    for (std::size_t k = 0; k < page.pixels.size(); ++k) {
      page.pixels[k] = static_cast<std::uint8_t>((k * 7 + k / 13 + 31 * seed) & 0xFF);
    }
    pages.push_back(std::move(page));
  };
  for (int i = 0; i < 20; ++i) add(40 + 3 * i, 17 + 11 * i, i);
  add(576, 2400, 20);
  add(1001, 1111, 21);
  add(600, 1000, 22);
  for (const bool dither : {true, false}) {
    SCOPED_TRACE(dither ? "dithered" : "threshold");
    TicketOptions opts;
    opts.dither = dither;
    opts.left_pad = 3;
    opts.feed_lines = 2;
    Bytes expected = {0x1B, 0x40, 0x1B, 0x61, 0x00};
    for (const PageImage& page : pages) {
      const Bytes bands = raster(page, opts.threshold, dither, 3);
      expected.insert(expected.end(), bands.begin(), bands.end());
    }
    for (const std::uint8_t b : {0x1B, 0x64, 0x02, 0x1D, 0x56, 0x42, 0x00}) expected.push_back(b);
    EXPECT_EQ(build_ticket(pages, opts), expected);
  }
}

TEST(Escpos, PreviewOfTheWorkedExample) {
  const std::optional<PageImage> img = decode_raster_preview(build_ticket({worked_example()}));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 16);
  EXPECT_EQ(img->height, 2);
  std::vector<std::uint8_t> expected(32, 255);
  std::fill_n(expected.begin(), 10, 0);  // row 0: black in columns 0..9
  expected[16 + 9] = 0;                  // row 1: only column 9
  EXPECT_EQ(img->pixels, expected);
}

TEST(Escpos, PreviewWithoutAnyBandIsNothing) {
  EXPECT_FALSE(decode_raster_preview(Bytes{}).has_value());
  EXPECT_FALSE(
      decode_raster_preview(Bytes{0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00}));
  // The marker's first two bytes alone, and a GS followed by other commands.
  EXPECT_FALSE(decode_raster_preview(Bytes{0x1D, 0x76}).has_value());
  EXPECT_FALSE(
      decode_raster_preview(Bytes{0x1D, 0x76, 0x31, 0x00, 0x01, 0x00, 0x01, 0x00, 0xFF}).has_value());
}

// Two complete bands: 1 byte x 1 row (F0) and 2 bytes x 1 row (0F 81), with a feed between them.
const Bytes TWO_BANDS = {0x1B, 0x40,                                            //
                         0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0,  //
                         0x1B, 0x64, 0x01,                                      //
                         0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x01, 0x00, 0x0F, 0x81};

std::vector<std::uint8_t> row_of(const PageImage& img, int y) {
  return {img.pixels.begin() + y * img.width, img.pixels.begin() + (y + 1) * img.width};
}

TEST(Escpos, PreviewBandsOfDifferentWidthsStackWithWhiteToTheRight) {
  const auto img = decode_raster_preview(TWO_BANDS);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 16);
  EXPECT_EQ(img->height, 2);
  EXPECT_THAT(row_of(*img, 0),
              ElementsAre(0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255));
  EXPECT_THAT(row_of(*img, 1),
              ElementsAre(255, 255, 255, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0));
}

TEST(Escpos, PreviewScanEndsAtTheFirstIncompleteOrForeignBand) {
  struct Case {
    std::string name;
    Bytes tail;  // appended after the first complete band
  };
  // A complete band after an m = 1 band must not be reached either.
  const Bytes later_band = {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0xFF};
  const std::vector<Case> cases = {
      {"m = 1", concat({{0x1D, 0x76, 0x30, 0x01, 0x01, 0x00, 0x01, 0x00, 0xFF}, later_band})},
      {"m = 3", concat({{0x1D, 0x76, 0x30, 0x03, 0x01, 0x00, 0x01, 0x00, 0xFF}, later_band})},
      {"data cut off", {0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF}},
      // 16 bytes announced, 9 present; the bytes that are there must not be read as a band.
      {"data cut off over a band", concat({{0x1D, 0x76, 0x30, 0x00, 0x10, 0x00, 0x01, 0x00}, later_band})},
      {"header cut off after yL", {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01}},
      {"header cut off after m", {0x1D, 0x76, 0x30, 0x00}},
      {"marker alone", {0x1D, 0x76, 0x30}},
  };
  const Bytes first(TWO_BANDS.begin(), TWO_BANDS.begin() + 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = concat({first, c.tail});
    const auto img = decode_raster_preview(data);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 8);
    EXPECT_EQ(img->height, 1);
    EXPECT_THAT(img->pixels, ElementsAre(0, 0, 0, 0, 255, 255, 255, 255));
  }
}

// Found by fuzzing: a band 0 bytes wide (or 0 rows high) carries no dots. Counted, eight header
// bytes could ask for 65535 rows of nothing each, and a few of them for any height; the preview
// is also bounded in pixels.
TEST(Escpos, PreviewEmptyBandsAddNothingAndTheSizeIsBounded) {
  EXPECT_FALSE(decode_raster_preview(Bytes{0x1D, 0x76, 0x30, 0x00, 0x00, 0x00, 0x60, 0x00, 0x7A}).has_value());
  Bytes stream;
  for (int i = 0; i < 1000; ++i) stream.insert(stream.end(), {0x1D, 0x76, 0x30, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  stream.insert(stream.end(), {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00});  // 0 rows
  stream.insert(stream.end(), TWO_BANDS.begin(), TWO_BANDS.end());
  const std::optional<PageImage> img = decode_raster_preview(stream);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 16);
  EXPECT_EQ(img->height, 2);
  // A band 65535 bytes wide, then 2100 one-byte rows: the preview would be 524280 x 2101 pixels,
  // past the bound, so it ends before the band that passes it.
  Bytes wide = {0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0x01, 0x00};
  wide.resize(wide.size() + 65535, 0x80);
  const std::size_t rows_that_fit = PREVIEW_MAX_PIXELS / (65535 * 8) - 1;
  for (std::size_t r = 0; r < rows_that_fit + 5; ++r) wide.insert(wide.end(), {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0xFF});
  const std::optional<PageImage> bounded = decode_raster_preview(wide);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->width, 65535 * 8);
  EXPECT_EQ(static_cast<std::size_t>(bounded->height), 1 + rows_that_fit);
  EXPECT_LE(bounded->pixels.size(), PREVIEW_MAX_PIXELS);
}

TEST(Escpos, PreviewTruncatedFirstBandGivesNothing) {
  EXPECT_FALSE(decode_raster_preview(Bytes(TWO_BANDS.begin(), TWO_BANDS.begin() + 10)).has_value());
  EXPECT_FALSE(decode_raster_preview(Bytes(TWO_BANDS.begin(), TWO_BANDS.begin() + 8)).has_value());
}

TEST(Escpos, PreviewRoundTripsARealPage) {
  // A 21 x 300 page with a pattern crosses two band boundaries and a partial last byte.
  PageImage page = filled(21, 300, 255);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 21; ++x) {
      if ((x * 7 + y * 3) % 5 == 0) page.pixels[y * 21 + x] = 30;
    }
  }
  const auto img = decode_raster_preview(build_ticket({page}));
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(img->width, 24);
  ASSERT_EQ(img->height, 300);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 24; ++x) {
      const std::uint8_t want = x < 21 && (x * 7 + y * 3) % 5 == 0 ? 0 : 255;
      ASSERT_EQ(img->pixels[y * 24 + x], want) << "x " << x << " y " << y;
    }
  }
}

}  // namespace
}  // namespace agent
