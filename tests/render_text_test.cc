// Text rendered to page images with FreeType: page heights by lines and font size, where the ink
// goes, line ends, long lines cut, text that is not UTF-8, pages drawn on several threads at once,
// and the line limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/text.h"
#include "agent/render/render.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using test::grey_at;
using test::payload_error;
using test::range_in;

TEST(Render, TextPageHeights) {
  struct Case {
    std::string text;
    int font_size;
    int height;
  };
  const std::string ticket = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11";
  const std::vector<Case> cases = {
      {"", 24, 47},       {"a\r\nb", 24, 78},  {"a\n", 24, 78},  {"a\rb", 24, 47},   {"\n", 24, 78},
      {"a\r\n\r\n", 24, 109}, {"\r\r\n", 24, 78}, {ticket, 28, 412}, {"x", 10, 29},   {"a\nb\nc", 13, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.font_size));
    const std::vector<PageImage> pages = text_to_images(c.text, 576, c.font_size);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 576);
    EXPECT_EQ(pages[0].height, c.height);
    EXPECT_EQ(pages[0].pixels.size(), 576u * c.height);
  }
  EXPECT_EQ(text_to_images("abc", 384)[0].width, 384);
  EXPECT_EQ(text_to_images("", 576)[0].pixels, std::vector<std::uint8_t>(576 * 47, 255));
}

TEST(Render, TextIsDrawnInItsLineBand) {
  // Line 1 is empty, line 2 holds the text: ink only inside line 2's band, right of the margin.
  const PageImage p = text_to_images("\nMjÉg|_", 576, 24)[0];
  ASSERT_EQ(p.height, 16 + 2 * 31);
  EXPECT_EQ(range_in(p, 0, 0, 576, 39), std::make_pair(255, 255));   // margin and empty line 1
  EXPECT_EQ(range_in(p, 0, 0, 8, p.height), std::make_pair(255, 255));  // left margin
  EXPECT_EQ(range_in(p, 0, 70, 576, 78), std::make_pair(255, 255));  // bottom margin
  EXPECT_EQ(range_in(p, 8, 39, 200, 70).first, 0);                    // solid black strokes
  EXPECT_EQ(range_in(p, 120, 39, 576, 70), std::make_pair(255, 255));  // 6 glyphs of 14 px
  // The line's top is at y = 8 + 31: the accent of É reaches within a few rows of it.
  int top = -1;
  for (int y = 39; y < 70 && top < 0; ++y)
    if (range_in(p, 8, y, 576, y + 1).first < 128) top = y;
  EXPECT_GE(top, 39);
  EXPECT_LE(top, 43);
}

TEST(Render, TextCrLfEndsALineLikeLf) {
  const PageImage crlf = text_to_images("Total\r\n$ 12,50\r\n", 576, 24)[0];
  const PageImage lf = text_to_images("Total\n$ 12,50\n", 576, 24)[0];
  EXPECT_EQ(crlf.height, 16 + 3 * 31);
  EXPECT_EQ(crlf.pixels, lf.pixels);
  // Only the CR right before an LF goes; one before it stays in the line and is drawn.
  EXPECT_NE(text_to_images("Total\r\r\n", 576, 24)[0].pixels, text_to_images("Total\r\n", 576, 24)[0].pixels);
}

TEST(Render, TextLinesAreCutNotWrapped) {
  const PageImage p = text_to_images(std::string(400, 'M'), 100, 24)[0];
  EXPECT_EQ(p.width, 100);
  EXPECT_EQ(p.height, 47);
  EXPECT_LT(range_in(p, 90, 8, 100, 39).first, 128);  // ink up to the right edge
}

TEST(Render, TextThatIsNotUtf8DrawsReplacementCharacters) {
  const PageImage invalid = text_to_images("a\xFF\xC3(b", 576, 24)[0];
  const PageImage replaced = text_to_images("a\uFFFD\uFFFD(b", 576, 24)[0];
  EXPECT_EQ(invalid.height, 47);
  EXPECT_EQ(invalid.pixels, replaced.pixels);
  EXPECT_NE(invalid.pixels, text_to_images("a(b", 576, 24)[0].pixels);
  // A lone CR stays in its line and is drawn as the font draws it; it does not end the line.
  EXPECT_EQ(text_to_images("a\rb", 576, 24)[0].height, 47);
}

TEST(Render, TextPagesDrawnAtOnceMatchTheSameDrawnAlone) {
  // Threads drawing at once, each at its own size, so that a font face shared without care would
  // mix sizes or glyphs between pages.
  // Some hundreds of different glyphs, so that each page keeps FreeType busy for a while.
  std::u32string chars = U"TOTAL $ 1.234,56\nGracias por su compra\r\n";
  for (char32_t c = 0x21; c < 0x7F; ++c) chars += c;
  chars += U'\n';
  for (char32_t c = 0xA1; c < 0x250; ++c) chars += (c % 64 == 0) ? U'\n' : c;
  for (char32_t c = 0x391; c < 0x450; ++c) chars += (c % 64 == 0) ? U'\n' : c;
  const std::string text = to_utf8(chars);
  const std::vector<int> sizes = {18, 24, 28, 40, 13, 24, 33, 18};
  std::vector<PageImage> alone;
  for (int size : sizes) alone.push_back(text_to_images(text, 576, size)[0]);

  constexpr int ROUNDS = 20;
  std::vector<int> mismatches(sizes.size(), 0);
  std::latch start(static_cast<std::ptrdiff_t>(sizes.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < ROUNDS; ++round) {
        if (text_to_images(text, 576, sizes[t])[0].pixels != alone[t].pixels) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    SCOPED_TRACE(sizes[t]);
    EXPECT_EQ(mismatches[t], 0);
  }
}

TEST(Render, HugeTextIsRefused) {
  // 200000 px at most: 6451 lines of 31 px at size 24.
  const PageImage largest = text_to_images(std::string(6450, '\n'), 576, 24)[0];
  EXPECT_EQ(largest.height, 16 + 31 * 6451);
  EXPECT_EQ(payload_error([] { text_to_images(std::string(6451, '\n'), 576, 24); }),
            "El texto tiene 6452 líneas; el máximo es 6451");
  EXPECT_EQ(payload_error([] { text_to_images(std::string(7'000'000, '\n'), 576, 28); }),
            "El texto tiene 7000001 líneas; el máximo es 5555");
}

// A ruler of `n` characters, 1234567890 over and over: its last character always draws ink.
std::string ruler(int n) {
  std::string r;
  for (int i = 1; i <= n; ++i) r += static_cast<char>('0' + i % 10);
  return r;
}

TEST(Render, TextColumnsFitBetweenTheMargins) {
  struct Case {
    int width;
    int columns;
    bool one_more_fits;  // at whole pixel sizes, a column more may still fit at the size found
  };
  // 80 mm and 58 mm paper at the printers' own column counts, and the page's other choices.
  const std::vector<Case> cases = {{576, 48, false}, {384, 32, false}, {576, 42, false}, {576, 56, true},
                                   {384, 42, true},  {288, 24, true},  {512, 64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns at " + std::to_string(c.width) + " dots");
    const int size = font_size_for_columns(c.columns, c.width);
    const long long cell = text_cell_26_6(size);  // in 1/64 pixel
    const long long room = 64LL * (c.width - 2 * TEXT_MARGIN_PX);
    EXPECT_LE(c.columns * cell, room);
    EXPECT_EQ(c.one_more_fits, (c.columns + 1) * cell <= room) << "a column more at size " << size;
    EXPECT_GT(c.columns * text_cell_26_6(size + 1), room) << "size " << size + 1 << " fits too";

    // Every character of the ruler is drawn whole: the page holds exactly what a page wide enough
    // for twice the ruler holds, and that one has no ink past the paper's edge.
    const TextPage drawn = draw_text(ruler(c.columns), c.width, size, TextCells::exact);
    EXPECT_EQ(0, drawn.cut_lines);
    const PageImage wide = draw_text(ruler(c.columns), 2 * c.width, size, TextCells::exact).page;
    ASSERT_EQ(wide.height, drawn.page.height);
    EXPECT_EQ(std::make_pair(255, 255), range_in(wide, c.width, 0, wide.width, wide.height));
    for (int y = 0; y < wide.height; ++y) {
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(grey_at(wide, x, y), grey_at(drawn.page, x, y)) << x << "," << y;
    }
    // The last character's cell holds its ink.
    const int last = TEXT_MARGIN_PX + static_cast<int>((c.columns - 1) * cell / 64);
    EXPECT_LT(range_in(drawn.page, last, 0, last + static_cast<int>(cell / 64) + 1, drawn.page.height).first,
              128);
  }
}

TEST(Render, TextColumnsOnAPageTooNarrowForAnyGiveTheSmallestSize) {
  EXPECT_EQ(1, font_size_for_columns(64, 40));
  EXPECT_EQ(1, font_size_for_columns(24, 2 * TEXT_MARGIN_PX));
}

TEST(Render, CutLinesAreCountedWhenCharactersDoNotFit) {
  // At size 24 a cell is 14 dots: 40 characters fit on 576 dots after the left margin.
  struct Case {
    const char* name;
    std::string text;
    int cut;
  };
  const std::string fits(40, 'M');
  const std::vector<Case> cases = {
      {"forty characters", fits, 0},
      {"forty-one", fits + "M", 1},
      {"only spaces past the edge", fits + std::string(20, ' '), 0},
      {"one mark after the spaces", fits + std::string(20, ' ') + ".", 1},
      {"empty text", "", 0},
      {"two of four lines", "Total\n" + std::string(60, '=') + "\n\r\n" + fits + "x", 2},
      {"CR LF does not count", fits + "\r\n" + fits, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextPage drawn = draw_text(c.text, 576, 24);
    EXPECT_EQ(c.cut, drawn.cut_lines);
    EXPECT_EQ(text_to_images(c.text, 576, 24)[0].pixels, drawn.page.pixels);
  }
}

}  // namespace
}  // namespace agent
