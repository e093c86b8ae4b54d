// PDF documents rendered to page images by PDFium: the page sizes at the printer's dot width, the
// limits of pages and height, documents that can't be opened or are damaged, and the dots of a
// page reduced as its rows are made.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "agent/image/dots.h"
#include "agent/os/log.h"
#include "agent/render/render.h"
#include "tests/build_paths.h"
#include "tests/decoder_checks.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using render_fixtures::Bytes;
using render_fixtures::bytes_of;
using render_fixtures::make_pdf;
using render_fixtures::PdfPage;
using test::expect_pages_or_open_error;
using test::grey_at;
using test::payload_error;
using test::range_in;

// A file of tests/testdata.
Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(agent::test::testdata_dir()) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Black across the top half of a 288 x 200 pt page, a red square below it on the right.
const std::string HALF_BLACK = "0 g 0 100 288 100 re f\n1 0 0 rg 200 20 50 50 re f\n";

TEST(Render, PdfPageRendersAtScaleToGrey) {
  const std::vector<PageImage> pages = pdf_to_images(make_pdf({PdfPage{"288", "200", HALF_BLACK}}), 576);
  ASSERT_EQ(pages.size(), 1u);
  const PageImage& p = pages[0];
  ASSERT_EQ(p.width, 576);
  ASSERT_EQ(p.height, 400);
  ASSERT_EQ(p.pixels.size(), 576u * 400u);
  EXPECT_EQ(range_in(p, 0, 0, 576, 198), std::make_pair(0, 0));        // top half black
  EXPECT_EQ(range_in(p, 0, 202, 390, 400), std::make_pair(255, 255));  // unpainted: white, not black
  // The red square (200..250 x 130..180 pt from the top) is BT.601 grey 76.
  EXPECT_EQ(range_in(p, 402, 262, 498, 358), std::make_pair(76, 76));
}

TEST(Render, PdfPageSizes) {
  struct Case {
    PdfPage page;
    int width_px;
    int width, height;
  };
  const std::vector<Case> cases = {
      {{"288", "200", HALF_BLACK}, 384, 384, 267},            // 266.67
      {{"226.77", "850.39", ""}, 576, 576, 2160},             // 80 x 300 mm
      {{"200", "288", HALF_BLACK, 90}, 576, 576, 400},        // /Rotate is applied
      {{"72", "4000", ""}, 576, 576, 32000},                  // 4000 x 8 = 32000: the limit
      {{"1000", "10", ""}, 576, 576, 6},                      // 5.76
      {{"0", "792", ""}, 576, 576, 745},                      // QtPdf reports 612 x 792
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.width_pt + "x" + c.page.height_pt);
    const std::vector<PageImage> pages = pdf_to_images(make_pdf({c.page}), c.width_px);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, c.width);
    EXPECT_EQ(pages[0].height, c.height);
    EXPECT_EQ(pages[0].pixels.size(), static_cast<std::size_t>(c.width) * c.height);
  }
}

TEST(Render, APdfPageReducedAsItsRowsAreMadeHasTheDotsOfItsGreyPage) {
  // A worker asked for an ESC/POS ticket's page reduces each grey row as it comes: the dots are
  // those of the whole grey page, for the receipt, a page with greys and colour, a rotated one and
  // one over many dither groups, by threshold and by diffusion, with and without a margin.
  const std::vector<std::pair<std::string, Bytes>> pdfs = {
      {"receipt", render_fixtures::receipt_pdf()},
      {"half black", make_pdf({PdfPage{"288", "200", HALF_BLACK}})},
      {"rotated", make_pdf({PdfPage{"200", "288", HALF_BLACK, 90}})},
      {"greys", make_pdf({PdfPage{"288", "301", "0.3 g 10 10 100 280 re f\n0.7 g 150 30 120 200 re f\n"}})},
  };
  for (const auto& [what, pdf] : pdfs) {
    for (const DotRule rule : {DotRule{160, false, 0}, DotRule{200, false, 3}, DotRule{160, true, 0}, DotRule{160, true, 13}}) {
      SCOPED_TRACE(what + (rule.dither ? ", dithered" : ", threshold " + std::to_string(rule.threshold)) + ", pad " +
                   std::to_string(rule.left_pad));
      const agent::PdfPage grey = pdf_page_to_image(pdf, 0, 576);
      const agent::PdfPage dots = pdf_page_to_image(pdf, 0, 576, {}, rule);
      EXPECT_TRUE(dots.image.pixels.empty());
      const DotImage expected = to_dots(grey.image, rule);
      EXPECT_EQ(expected.width, dots.dots.width);
      EXPECT_EQ(expected.height, dots.dots.height);
      EXPECT_EQ(expected.bytes_per_row, dots.dots.bytes_per_row);
      EXPECT_TRUE(expected.packed == dots.dots.packed);
      EXPECT_EQ(grey.rendered_height, dots.rendered_height);
      EXPECT_EQ(grey.scale, dots.scale);
    }
  }
}

TEST(Render, PdfPageHeightLimit) {
  EXPECT_EQ(payload_error([] { pdf_to_images(make_pdf({PdfPage{"72", "4001", ""}}), 576); }),
            "La página 1 supera el alto máximo (32000 px)");
  // The page that fails is named; at a narrower dot width the same document passes.
  const Bytes doc = make_pdf({PdfPage{"72", "100", ""}, PdfPage{"72", "200", ""}, PdfPage{"72", "4500", ""}});
  EXPECT_EQ(payload_error([&] { pdf_to_images(doc, 576); }), "La página 3 supera el alto máximo (32000 px)");
  const std::vector<PageImage> narrow = pdf_to_images(doc, 384);
  ASSERT_EQ(narrow.size(), 3u);
  EXPECT_EQ(narrow[2].height, 24000);
}

TEST(Render, PdfPageCountLimitAndOrder) {
  auto doc = [](int n) {
    std::vector<PdfPage> pages;
    for (int i = 0; i < n; ++i) pages.push_back(PdfPage{"288", std::to_string(10 + i), "0 g 0 0 144 1 re f"});
    return make_pdf(pages);
  };
  const std::vector<PageImage> twenty = pdf_to_images(doc(20), 576);
  ASSERT_EQ(twenty.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(twenty[i].width, 576);
    EXPECT_EQ(twenty[i].height, 2 * (10 + i));  // in page order
    EXPECT_EQ(grey_at(twenty[i], 10, twenty[i].height - 1), 0);
    EXPECT_EQ(grey_at(twenty[i], 400, 0), 255);
  }
  EXPECT_EQ(payload_error([&] { pdf_to_images(doc(21), 576); }), "El PDF tiene 21 páginas; el máximo es 20");
  // The page count is tested before any page: a 21-page document with an over-tall page still
  // reports the count.
  std::vector<PdfPage> tall(21, PdfPage{"72", "9000", ""});
  EXPECT_EQ(payload_error([&] { pdf_to_images(make_pdf(tall), 576); }), "El PDF tiene 21 páginas; el máximo es 20");
}

TEST(Render, PdfWithoutPages) {
  EXPECT_EQ(payload_error([] { pdf_to_images(make_pdf({}), 576); }), "El PDF no tiene páginas");
}

TEST(Render, PdfPageTreeCountingMorePagesThanItHolds) {
  // The page count is the tree's /Count. Over the limit it is refused as such; within it, a
  // counted page that isn't there fails when it is loaded, as an internal error, never as a
  // document without pages.
  const PdfPage page{"288", "200", HALF_BLACK};
  EXPECT_EQ(payload_error([&] { pdf_to_images(make_pdf({page}, 25), 576); }),
            "El PDF tiene 25 páginas; el máximo es 20");
  EXPECT_EQ(payload_error([&] { pdf_to_images(make_pdf({page}, 2), 576); }),
            "not a PayloadError: no se pudo cargar la página 2 del PDF");
  EXPECT_EQ(payload_error([] { pdf_to_images(make_pdf({}, 3), 576); }),
            "not a PayloadError: no se pudo cargar la página 1 del PDF");
  // A /Count of 0 over a real page is not believed (PDFium counts the pages then).
  const std::vector<PageImage> pages = pdf_to_images(make_pdf({page}, 0), 576);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 400);
}

TEST(Render, PdfThatCannotBeOpened) {
  const std::string invalid = "No se pudo abrir el PDF: formato de archivo inválido o dañado";
  const Bytes good = make_pdf({PdfPage{"288", "200", HALF_BLACK}});
  struct Case {
    std::string name;
    Bytes data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, invalid},
      {"header only", bytes_of("%PDF-1.4\n"), invalid},
      {"not a PDF", bytes_of("Hola, esto no es un PDF"), invalid},
      {"garbage after the header", bytes_of("%PDF-1.4\n\x01\x02\x03 obj << /Type ))) >> trailer <<"), invalid},
      {"cut in its first object", Bytes(good.begin(), good.begin() + 40), invalid},
      {"user password", read_file("encrypted_user.pdf"),
       "No se pudo abrir el PDF: el documento está protegido con contraseña"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_error([&] { pdf_to_images(c.data, 576); }), c.message);
  }
}

TEST(Render, PdfWithOnlyAnOwnerPasswordRenders) {
  const std::vector<PageImage> pages = pdf_to_images(read_file("encrypted_owner.pdf"), 576);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 400);
  EXPECT_EQ(range_in(pages[0], 0, 0, 576, 198), std::make_pair(0, 0));
  EXPECT_EQ(range_in(pages[0], 0, 202, 576, 400), std::make_pair(255, 255));
}

TEST(Render, TruncatedPdfNeverCrashes) {
  // Every cut either opens (PDFium rebuilds what it can) with valid pages, or is refused.
  const Bytes good = render_fixtures::receipt_pdf();
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    SCOPED_TRACE(cut);
    const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    try {
      for (const PageImage& p : pdf_to_images(part, 576)) {
        EXPECT_EQ(p.width, 576);
        EXPECT_GE(p.height, 1);
        EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width) * p.height);
      }
    } catch (const PayloadError& e) {
      EXPECT_THAT(e.what(), ::testing::AnyOf(StartsWith("No se pudo abrir el PDF: "), "El PDF no tiene páginas"));
    }
  }
}

TEST(Render, DamagedPdfNeverCrashes) {
  const bool page_failures = true;
  expect_pages_or_open_error(render_fixtures::receipt_pdf(), "No se pudo abrir el PDF: ",
                             [](const Bytes& b) { return pdf_to_images(b, 576); }, page_failures);
}

// Logging into files of a fresh folder, set back to INFO when the test ends.
struct LogFolder {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("render_log_" + std::to_string(::getpid()));
  LogFolder() { std::filesystem::create_directories(dir); }
  ~LogFolder() {
    setup_logging(false, (dir / "after.log").string());
    std::filesystem::remove_all(dir);
  }
  std::string read(const std::string& name) {
    flush_log();
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(Render, DebugLinePerPdfPage) {
  LogFolder log;
  setup_logging(true, (log.dir / "debug.log").string());
  pdf_to_images(make_pdf({PdfPage{"288", "200", ""}, PdfPage{"1152", "100", ""}}), 576);
  const std::string text = log.read("debug.log");
  EXPECT_THAT(text, HasSubstr("agent.render"));
  EXPECT_THAT(text, HasSubstr("Página 1 rasterizada: 576x400 px (escala 2.000)"));
  EXPECT_THAT(text, HasSubstr("Página 2 rasterizada: 576x50 px (escala 0.500)"));

  setup_logging(false, (log.dir / "info.log").string());
  pdf_to_images(make_pdf({PdfPage{"288", "200", ""}}), 576);
  EXPECT_THAT(log.read("info.log"), ::testing::Not(HasSubstr("rasterizada")));
}

}  // namespace
}  // namespace agent
