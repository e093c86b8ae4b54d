// The Windows program under Wine, where tests/wine/program.sh runs this suite (it names the .exe
// in MIRTAVEN_WINDOWS_AGENT): the same content gives the same ESC/POS stream on both systems, and
// the spooler's RAW documents and GDI's pages reach the private cupsd behind Wine's printers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/print/escpos.h"
#include "agent/os/os.h"
#include "tests/build_paths.h"
#include "tests/job_fixtures.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using fixtures::AgentProcess;
using fixtures::HttpAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agent of one system: the Windows program when `windows`, else the Linux one.
std::unique_ptr<AgentProcess> agent_of(bool windows) {
  return std::make_unique<AgentProcess>(AgentProcess::Options{{}, std::nullopt, windows});
}

// Skips the calling test, which must return at once, unless the Windows program is under test.
#define REQUIRE_WINDOWS_PROGRAM()                                                                  \
  if (!fixtures::windows_agent()) GTEST_SKIP() << "runs against the Windows program (tests/wine/program.sh)"

// A picture with gradients, alpha and fine detail, where any difference in decoding, grey
// conversion or resizing would show.
QImage detailed_picture() {
  QImage img(333, 211, QImage::Format_ARGB32);
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      img.setPixel(x, y, qRgba((x * 7) % 256, (y * 5) % 256, ((x ^ y) * 3) % 256, 128 + (x + y) % 128));
    }
  }
  return img;
}

// A PDF page drawn with text in the standard fonts (PDFium's own copies of them), lines and greys.
fixtures::Bytes text_pdf() {
  const std::string content =
      "BT /F1 14 Tf 12 260 Td (MIRTAVEN - Ticket 000123) Tj 0 -20 Td (Cafe con leche   2,50) Tj "
      "0 -20 Td (Total             2,50) Tj ET 0.4 g 10 10 180 40 re f 0 G 2 w 10 120 m 190 150 l S";
  return render_fixtures::pdf_document({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      render_fixtures::pdf_stream(content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
  });
}

TEST(Windows, TheSameContentGivesTheSameStreamOnBothSystems) {
  REQUIRE_WINDOWS_PROGRAM();
  const QImage picture = detailed_picture();
  struct Case {
    std::string name;
    agent::Json job;
  };
  auto job = [](const fixtures::Bytes& data, const char* tipo) {
    return agent::Json{{"archivo", fixtures::base64(data)}, {"tipo", tipo}};
  };
  const std::vector<Case> cases = {
      {"png with alpha", job(render_fixtures::encoded_by_qt(picture, "PNG"), "image/png")},
      {"jpeg", job(render_fixtures::encoded_by_qt(picture.convertToFormat(QImage::Format_RGB32), "JPEG"), "image/jpeg")},
      {"bmp", job(render_fixtures::encoded_by_qt(picture.convertToFormat(QImage::Format_RGB32), "BMP"), "image/bmp")},
      {"webp", job(render_fixtures::encoded_by_qt(picture, "WEBP"), "image/webp")},
      {"gif", job(render_fixtures::two_frame_gif(), "image/gif")},
      {"text", job(fixtures::Bytes{'T', 'o', 't', 'a', 'l', ' ', '2', ',', '5', '0', '\n', 0xC3, 0xB1}, "text/plain")},
      {"pdf with text", job(text_pdf(), "application/pdf")},
      {"pdf of rectangles", job(fixtures::make_pdf({{288, 200, {{10, 10, 100, 50, 0.3}}}}), "application/pdf")},
  };
  for (const bool dither : {false, true}) {
    SCOPED_TRACE(dither ? "dithered" : "threshold");
    std::vector<fixtures::Bytes> streams[2];
    for (const bool windows : {false, true}) {
      const auto agent = agent_of(windows);
      const fs::path out = agent->dir() / "ticket.bin";
      ASSERT_EQ(200, fixtures::post_json(agent->port(), "/config", {{"impresora", "file://" + out.string()}, {"dither", dither}})
                         .status);
      for (const Case& c : cases) {
        const HttpAnswer a = fixtures::post_json(agent->port(), "/imprimir", c.job);
        EXPECT_EQ(200, a.status) << c.name << ": " << a.body;
        streams[windows].push_back(test::read_bytes(out));
      }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      ASSERT_FALSE(streams[0][i].empty());
      EXPECT_TRUE(streams[0][i] == streams[1][i]) << "the streams differ: " << streams[0][i].size() << " and "
                                                  << streams[1][i].size() << " bytes";
    }
  }
}

std::filesystem::path cups_dir() {
  const char* d = std::getenv("CUPS_TEST_DIR");
  return d ? d : "";
}

// A queue of the private cupsd that Wine's spooler shows as a printer.
struct Queue {
  std::string name;
  fs::path output;
  Queue(const std::string& kind, const std::string& tag) : name("Win-" + tag + "-" + std::to_string(::getpid())) {
    const std::string script = std::string(agent::test::testdata_dir()) + "/../cups/add-queue.sh";
    const ProcessResult r = run_process({"bash", script, cups_dir().string(), name, kind}, std::chrono::seconds(30));
    if (r.outcome != ProcessResult::Outcome::exited || r.status != 0) throw std::runtime_error("add-queue.sh: " + r.err);
    output = cups_dir() / "out" / (name + (kind == "raw" ? ".bin" : ".pdf"));
  }
  ~Queue() { run_process({"lpadmin", "-x", name}, std::chrono::seconds(30)); }
  fixtures::Bytes wait_output() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uintmax_t last = 0;
    int stable = 0;
    while (std::chrono::steady_clock::now() < limit) {
      std::error_code ec;
      const auto size = fs::file_size(output, ec);
      if (!ec && size > 0 && size == last && ++stable >= 5) break;
      if (ec || size != last) stable = 0;
      last = ec ? 0 : size;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return test::read_bytes(output);
  }
};

TEST(Windows, SpoolerRawDocumentsAndGdiPagesReachCups) {
  REQUIRE_WINDOWS_PROGRAM();
  ASSERT_FALSE(cups_dir().empty()) << "needs the private cupsd";
  const Queue raw("raw", "Raw");
  const Queue pdf("pdf", "Gdi");
  // Wine reads CUPS's printers once per session of its prefix: the agent starts a new one.
  run_process({"wineserver", "-w"}, std::chrono::seconds(60));
  AgentProcess agent;
  const auto job = agent::Json{{"archivo", fixtures::base64(fixtures::make_pdf({{288, 100, {{0, 0, 144, 100, 0}}}}))}};

  // ESC/POS through the spooler in RAW mode: the bytes arrive unchanged.
  ASSERT_EQ(200, fixtures::post_json(agent.port(), "/config", {{"impresora", raw.name}}).status);
  const HttpAnswer a = fixtures::post_json(agent.port(), "/imprimir", job);
  ASSERT_EQ(200, a.status) << a.body;
  EXPECT_EQ("spooler Windows '" + raw.name + "' (RAW)", a.json()["canal"]);
  const fixtures::Bytes got = raw.wait_output();
  EXPECT_EQ(a.json()["bytes"].get<std::size_t>(), got.size());
  const auto preview = decode_raster_preview(got);
  ASSERT_TRUE(preview);
  EXPECT_EQ(576, preview->width);
  EXPECT_EQ(200, preview->height);

  // Driver mode through GDI: Wine's printing turns the page into the queue's PDF.
  ASSERT_EQ(200, fixtures::post_json(agent.port(), "/config", {{"impresora", pdf.name}, {"modo", "driver"}}).status);
  const HttpAnswer d = fixtures::post_json(agent.port(), "/imprimir", job);
  ASSERT_EQ(200, d.status) << d.body;
  EXPECT_EQ("driver Windows '" + pdf.name + "' (GDI)", d.json()["canal"]);
  EXPECT_EQ(0, d.json()["bytes"]);
  const fixtures::Bytes printed = pdf.wait_output();
  ASSERT_GT(printed.size(), 4u);
  EXPECT_EQ("%PDF", std::string(printed.begin(), printed.begin() + 4));
  const ProcessResult info = run_process({"pdfinfo", pdf.output.string()}, std::chrono::seconds(30));
  EXPECT_THAT(info.out, HasSubstr("Pages:           1"));
}

}  // namespace
}  // namespace agent
