// ticket-preview, run as the built executable on small files in a fresh temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "agent/os/os.h"
#include "tests/build_paths.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test;

// Text pages at the default font size 24: margin 8 above and below, 31 pixels per line.
int text_page_height(int lines) { return 2 * 8 + 31 * lines; }

class TicketPreview : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path / name).string(); }

  std::string write(const std::string& name, const std::string& bytes) const {
    write_file(path(name), bytes);
    return path(name);
  }

  static ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), agent::test::preview_exe());
    return run_process(args, std::chrono::seconds(60));
  }

  // A uniform grey PNG, written through Qt as any image tool would.
  std::string grey_png(const std::string& name, int width, int height, int grey) const {
    QImage img(width, height, QImage::Format_Grayscale8);
    img.fill(QColor(grey, grey, grey));
    EXPECT_TRUE(img.save(QString::fromStdString(path(name)), "PNG"));
    return path(name);
  }

  TempDir dir_{"ticket-preview-"};
};

// A one-page PDF of `width_pt` x `height_pt` points with a black bar across its top quarter.
std::string bar_pdf(int width_pt, int height_pt) {
  const std::string content = "0 0 0 rg 0 " + std::to_string(height_pt * 3 / 4) + " " +
                              std::to_string(width_pt) + " " + std::to_string(height_pt / 4) + " re f\n";
  const render_fixtures::Bytes pdf = render_fixtures::pdf_document({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width_pt) + " " +
          std::to_string(height_pt) + "] /Contents 4 0 R /Resources << >> >>",
      render_fixtures::pdf_stream(content),
  });
  return std::string(pdf.begin(), pdf.end());
}

// Share of black pixels in columns [x0, x1) of all rows; every pixel must be pure black or white.
double black_share(const QImage& img, int x0, int x1) {
  long black = 0;
  for (int y = 0; y < img.height(); ++y) {
    const uchar* row = img.constScanLine(y);
    for (int x = x0; x < x1; ++x) {
      EXPECT_TRUE(row[x] == 0 || row[x] == 255) << "x " << x << " y " << y;
      if (row[x] == 0) ++black;
    }
  }
  return static_cast<double>(black) / (static_cast<double>(x1 - x0) * img.height());
}

TEST_F(TicketPreview, TextFileGivesThePrintedDots) {
  const std::string txt = write("ticket.txt", "TOTAL 12,50\nGracias\n");
  const ProcessResult r = run({txt, "-o", path("out.png")});
  ASSERT_EQ(r.outcome, ProcessResult::Outcome::exited);
  ASSERT_EQ(r.status, 0) << r.err;

  QImage img(QString::fromStdString(path("out.png")));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.format(), QImage::Format_Grayscale8);
  EXPECT_EQ(img.width(), 576);                   // 80 mm paper by default
  EXPECT_EQ(img.height(), text_page_height(3));  // two lines and the empty one after the last LF
  // The text sits inside the 8-pixel margin: the margins are white, the first line has ink.
  EXPECT_EQ(black_share(img.copy(0, 0, 576, 8), 0, 576), 0.0);
  EXPECT_EQ(black_share(img.copy(0, 0, 8, img.height()), 0, 8), 0.0);
  EXPECT_GT(black_share(img.copy(0, 8, 576, 31), 0, 576), 0.005);
  // The third line is empty.
  EXPECT_EQ(black_share(img.copy(0, 8 + 62, 576, 31), 0, 576), 0.0);
}

TEST_F(TicketPreview, WidthFollowsTheSettingsWithTheAgentsRanges) {
  struct Case {
    std::vector<std::string> options;
    int width;  // the preview is a whole number of bytes wide
  };
  const std::vector<Case> cases = {
      {{}, 576},
      {{"--ancho-mm", "58"}, 384},
      {{"--ancho-mm", "44"}, 288},
      {{"--ancho-mm", "60"}, 576},  // not a paper width: 80 mm
      {{"--puntos", "500"}, 504},   // 500 dots, rounded up to 63 bytes
      {{"--puntos", "500", "--margen", "4"}, 504},
      {{"--puntos", "500", "--margen", "5"}, 512},
      {{"--puntos", "5000"}, 2048},   // clamped to 2048
      {{"--margen", "999"}, 776},     // clamped to 200 + 576
      {{"--ancho-mm", " 76 "}, 512},  // read as the settings read whole numbers
  };
  const std::string txt = write("t.txt", "x");
  for (const Case& c : cases) {
    std::string name;
    for (const auto& o : c.options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {txt, "-o", path("w.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const QImage img(QString::fromStdString(path("w.png")));
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.width(), c.width);
    EXPECT_EQ(img.height(), text_page_height(1));
  }
}

TEST_F(TicketPreview, MarginShowsAsWhiteColumns) {
  const std::string png = grey_png("black.png", 50, 10, 0);
  ASSERT_EQ(run({png, "--margen", "16", "-o", path("m.png")}).status, 0);
  const QImage img(QString::fromStdString(path("m.png")));
  ASSERT_EQ(img.width(), 592);
  ASSERT_EQ(img.height(), 115);  // 50 x 10 fitted to 576: 115.2 rows
  EXPECT_EQ(black_share(img, 0, 16), 0.0);
  EXPECT_EQ(black_share(img, 16, 592), 1.0);
}

TEST_F(TicketPreview, EscposStreamIsTheTicketOfThePreview) {
  const std::string txt = write("t.txt", "Hola");
  const ProcessResult r = run({txt, "--escpos", path("t.bin"), "-o", path("t.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::uint8_t> bin = read_bytes(path("t.bin"));
  ASSERT_GE(bin.size(), 5u + 8 + 7);
  EXPECT_THAT(std::vector<std::uint8_t>(bin.begin(), bin.begin() + 5),
              ElementsAre(0x1B, 0x40, 0x1B, 0x61, 0x00));
  // One band of 72 bytes x 47 rows, then feed 4 lines and the partial cut (config.json's defaults).
  EXPECT_THAT(std::vector<std::uint8_t>(bin.begin() + 5, bin.begin() + 13),
              ElementsAre(0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x2F, 0x00));
  ASSERT_EQ(bin.size(), 5u + 8 + 72 * 47 + 3 + 4);
  EXPECT_THAT(std::vector<std::uint8_t>(bin.end() - 7, bin.end()),
              ElementsAre(0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00));
}

TEST_F(TicketPreview, ThresholdAndDitherDecideTheDots) {
  // A uniform grey 150 page: below the default 160 it prints, below 140 it does not, and
  // dithered it becomes a mix of about (255 - 150) / 255 ink.
  const std::string png = grey_png("grey.png", 576, 64, 150);
  struct Case {
    std::vector<std::string> options;
    double low;
    double high;
  };
  const std::vector<Case> cases = {
      {{}, 1.0, 1.0},
      {{"--umbral", "140"}, 0.0, 0.0},
      {{"--umbral", "151"}, 1.0, 1.0},
      {{"--umbral", "150"}, 0.0, 0.0},
      {{"--umbral", "0"}, 0.0, 0.0},  // acts as 1
      {{"--dither"}, 0.38, 0.44},
      {{"--dither", "--umbral", "10"}, 0.38, 0.44},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& o : c.options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {png, "-o", path("g.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const QImage img(QString::fromStdString(path("g.png")));
    ASSERT_EQ(img.width(), 576);
    ASSERT_EQ(img.height(), 64);
    const double share = black_share(img, 0, 576);
    EXPECT_GE(share, c.low);
    EXPECT_LE(share, c.high);
  }
}

TEST_F(TicketPreview, PdfPageIsRenderedAtTheDotWidth) {
  const std::string pdf = write("recibo.pdf", bar_pdf(288, 200));
  const ProcessResult r = run({pdf, "-o", path("p.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  const QImage img(QString::fromStdString(path("p.png")));
  ASSERT_EQ(img.width(), 576);
  ASSERT_EQ(img.height(), 400);  // 288 x 200 points at scale 2
  // The bar covers the top 100 rows; the rest stays white.
  EXPECT_GT(black_share(img.copy(0, 2, 576, 96), 0, 576), 0.99);
  EXPECT_EQ(black_share(img.copy(0, 104, 576, 296), 0, 576), 0.0);
}

TEST_F(TicketPreview, ContentErrorsPrintTheAgentsMessage) {
  std::mt19937 rng(7);
  std::string noise(3000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng() & 0xFF);
  noise[0] = 'x';  // no accidental signature
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad.pdf", noise, "No se pudo abrir el PDF:"},
      {"broken.pdf", "%PDF-1.4\nnot really\n", "No se pudo abrir el PDF:"},
      {"bad.png", "\x89PNG\r\n\x1a\n" + noise.substr(0, 40), "No se pudo abrir la imagen:"},
      {"noise.dat", noise, "Tipo de archivo no soportado: desconocido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write(c.name, c.bytes);
    const ProcessResult r = run({file, "-o", path("x.png")});
    ASSERT_EQ(r.outcome, ProcessResult::Outcome::exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(path("x.png")));
  }
  const ProcessResult missing = run({path("nada.txt"), "-o", path("x.png")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("No se pudo leer " + path("nada.txt")));
}

TEST_F(TicketPreview, ARawStreamIsDrawnAsItStandsWithASummaryOfItsCommands) {
  // As a printer would get it: initialise, centre, a 16-dot band of 2 rows and an 8-dot band of 1
  // row, some text and line feeds, a feed of 3 lines, a full cut, a drawer pulse, a partial cut.
  const std::string stream = std::string("\x1b@\x1b" "a\x01", 5) +
                             std::string("\x1dv0\x00\x02\x00\x02\x00\xf0\x0f\xff\x00", 12) +
                             std::string("\x1dv0\x00\x01\x00\x01\x00\x81", 9) + "TOTAL\n\n" +
                             std::string("\x1b" "d\x03\x1dV\x00\x1bp\x00\x19\xfa\x1dV\x42\x00", 15);
  const std::string bin = write("caja.bin", stream);
  const ProcessResult r = run({bin, "-o", path("caja.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ESC/POS: inicializar 1, justificación 1, 2 bandas de raster (16 x 3 puntos), avance 3 líneas, "
            "corte parcial 1, corte total 1, gaveta 1, saltos de línea 2, otros bytes 5\n");
  QImage png(QString::fromStdString(path("caja.png")));
  ASSERT_EQ(png.width(), 16);
  ASSERT_EQ(png.height(), 3);
  const std::vector<std::string> rows = {"####........####", "########........", "#......#........"};
  for (int y = 0; y < 3; ++y) {
    std::string row;
    for (int x = 0; x < 16; ++x) row += qGray(png.pixel(x, y)) == 0 ? '#' : '.';
    EXPECT_EQ(row, rows[static_cast<std::size_t>(y)]) << "row " << y;
  }
  // The agent's own ticket, read back from the file a file:// destination wrote, gives the picture
  // and the summary that the ticket itself gives.
  const std::string txt = write("t.txt", "Hola");
  const ProcessResult made = run({txt, "--escpos", path("t.bin"), "-o", path("t.png")});
  ASSERT_EQ(made.status, 0) << made.err;
  const ProcessResult again = run({path("t.bin"), "-o", path("t2.png")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, made.out);
  EXPECT_EQ(read_bytes(path("t2.png")), read_bytes(path("t.png")));
  // A stream cut inside a band says so, and shows the bands before it.
  const std::string cut = write("cut.bin", stream.substr(0, 5 + 12 + 9 + 4));
  const ProcessResult c = run({cut, "-o", path("cut.png")});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.out, HasSubstr("2 bandas de raster"));
  const std::string half = write("half.bin", stream.substr(0, 5 + 10));
  const ProcessResult h = run({half, "-o", path("half.png")});
  EXPECT_EQ(h.status, 1);
  EXPECT_THAT(h.out, HasSubstr("el flujo termina a mitad de un comando"));
  EXPECT_THAT(h.err, HasSubstr("El ticket no tiene ninguna imagen que mostrar"));
}

TEST_F(TicketPreview, HelpNamesTheInputsItTakes) {
  const ProcessResult r = run({"--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* input : {"PDF", "PNG", "JPEG", "texto", "flujo ESC/POS crudo", "file://", "9100"}) {
    EXPECT_THAT(r.out, HasSubstr(input));
  }
}

TEST_F(TicketPreview, UsageErrorsExitWith2) {
  const std::string txt = write("t.txt", "x");
  const std::vector<std::vector<std::string>> cases = {
      {txt},                                          // no -o
      {"-o", path("u.png")},                          // no file
      {txt, txt, "-o", path("u.png")},                // two files
      {txt, "-o", path("u.png"), "--umbral", "abc"},  // not a whole number
      {txt, "-o", path("u.png"), "--puntos", "3.5"},
      {txt, "-o", path("u.png"), "--desconocida"},
      {txt, "-o"},
  };
  for (const auto& args : cases) {
    std::string name;
    for (const auto& a : args) name += a + " ";
    SCOPED_TRACE(name);
    const ProcessResult r = run(args);
    ASSERT_EQ(r.outcome, ProcessResult::Outcome::exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("Uso: ticket-preview"));
    EXPECT_FALSE(fs::exists(path("u.png")));
  }
}

}  // namespace
}  // namespace agent
