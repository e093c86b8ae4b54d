// POST /vista-previa against the real executable: the preview is the ticket that the same request
// prints, as ticket-preview draws it from what reached a file destination, and it prints nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/os/os.h"
#include "tests/build_paths.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using fixtures::AgentProcess;
using fixtures::base64;
using fixtures::configure;
using fixtures::http;
using fixtures::HttpAnswer;
using fixtures::post_json;
using render_fixtures::grey_of;
using namespace test;

// Equal size and every pixel equal; the first differing pixel otherwise.
void expect_same_pixels(const QImage& expected, const QImage& got) {
  ASSERT_FALSE(expected.isNull());
  ASSERT_FALSE(got.isNull());
  ASSERT_EQ(expected.width(), got.width());
  ASSERT_EQ(expected.height(), got.height());
  for (int y = 0; y < expected.height(); ++y) {
    const uchar* a = expected.constScanLine(y);
    const uchar* b = got.constScanLine(y);
    for (int x = 0; x < expected.width(); ++x) {
      ASSERT_EQ(a[x], b[x]) << "pixel " << x << ", " << y;
    }
  }
}

int black_pixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) n += img.constScanLine(y)[x] == 0;
  }
  return n;
}

bool only_black_and_white(const QImage& img) {
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const uchar v = img.constScanLine(y)[x];
      if (v != 0 && v != 255) return false;
    }
  }
  return true;
}

// What ticket-preview draws of a stream that reached a printer.
QImage tool_preview(const fs::path& stream, const fs::path& png) {
  const ProcessResult r =
      run_process({agent::test::preview_exe(), stream.string(), "-o", png.string()}, std::chrono::seconds(60));
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::exited);
  EXPECT_EQ(r.status, 0) << r.err;
  return grey_of(read_file(png));
}

struct Content {
  std::string name;
  Json request;
};

std::vector<Content> contents() {
  const auto pdf = fixtures::make_pdf({{288, 200, {{0, 0, 144, 100, 0}, {150, 120, 100, 60, 0.5}}},
                                       {288, 100, {{144, 50, 144, 50, 0}}}});
  const auto png = fixtures::make_png(192, 100, {{0, 0, 96, 100}, {120, 20, 30, 30}});
  return {
      {"pdf", {{"archivo", base64(pdf)}}},
      {"png", {{"archivo", base64(png)}, {"tipo", "image/png"}}},
      {"text", {{"archivo", "data:text/plain;base64," + base64("TOTAL 12,50\nGracias por su compra\nÑandú")}}},
  };
}

TEST(PreviewRoute, IsThePrintedTicketAsTicketPreviewDrawsItAndPrintsNothing) {
  TempDir out;
  const fs::path till = out.path / "caja.bin";
  const fs::path bar = out.path / "barra.bin";
  AgentProcess agent;
  // Settings that change the dots: a margin, a threshold, dithering on the bar's 58 mm paper.
  configure(agent, {{"impresora", "file://" + fixtures::program_path(till)},
                    {"margen_izq_puntos", 5},
                    {"umbral", 200},
                    {"destinos",
                     {{"Barra",
                       {{"impresora", "file://" + fixtures::program_path(bar)}, {"ancho_mm", 58}, {"dither", true}}}}}});
  struct Place {
    std::string name;
    std::string impresora;  // the request's, "" for none
    fs::path file;
    int width;  // the stream's width in dots with the margin of 5, a whole number of bytes
  };
  const std::vector<Place> places = {{"main", "", till, 584}, {"named", "Barra", bar, 392}};
  std::vector<std::string> previews;
  for (const Place& place : places) {
    for (const Content& c : contents()) {
      SCOPED_TRACE(place.name + " " + c.name);
      Json request = c.request;
      if (!place.impresora.empty()) request["impresora"] = place.impresora;
      request["copias"] = 3;
      request["id"] = "pedido-" + place.name + "-" + c.name;
      const HttpAnswer a = post_json(agent.port(), "/vista-previa", request);
      ASSERT_EQ(200, a.status) << a.body;
      EXPECT_EQ("image/png", a.header("Content-Type").value_or(""));
      const QImage img = grey_of(a.body);
      ASSERT_FALSE(img.isNull());
      EXPECT_EQ(place.width, img.width());
      EXPECT_TRUE(only_black_and_white(img));
      EXPECT_GT(black_pixels(img), 100);
      previews.push_back(a.body);
    }
  }
  // Nothing printed, nothing listed, no last job.
  EXPECT_FALSE(fs::exists(till));
  EXPECT_FALSE(fs::exists(bar));
  EXPECT_EQ(0u, http(agent.port(), "GET", "/trabajos").json()["trabajos"].size());
  EXPECT_TRUE(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"].is_null());

  // The same requests printed, ids and all: none is taken as a repeat of its preview.
  std::size_t i = 0;
  for (const Place& place : places) {
    for (const Content& c : contents()) {
      SCOPED_TRACE(place.name + " " + c.name);
      Json request = c.request;
      if (!place.impresora.empty()) request["impresora"] = place.impresora;
      request["id"] = "pedido-" + place.name + "-" + c.name;
      fs::remove(place.file);
      const HttpAnswer printed = post_json(agent.port(), "/imprimir", request);
      ASSERT_EQ(200, printed.status) << printed.body;
      EXPECT_FALSE(printed.json().contains("repetido"));
      expect_same_pixels(tool_preview(place.file, out.path / (c.name + ".png")), grey_of(previews[i++]));
    }
  }
}

TEST(PreviewRoute, DriverModeShowsTheGreyPagesOneBelowTheOther) {
  TempDir out;
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(out.path / "t.bin")}});
  // Two pages 288 pt wide (scale 2 at 576 dots), 200 and 100 pt high, a mid-grey square on the first.
  const auto pdf = fixtures::make_pdf({{288, 200, {{0, 0, 144, 100, 0.5}}}, {288, 100, {{144, 50, 144, 50, 0}}}});
  const Json request = {{"archivo", base64(pdf)}};
  const QImage escpos = grey_of(post_json(agent.port(), "/vista-previa", request).body);
  configure(agent, {{"modo", "driver"}});
  const HttpAnswer a = post_json(agent.port(), "/vista-previa", request);
  ASSERT_EQ(200, a.status) << a.body;
  const QImage driver = grey_of(a.body);
  ASSERT_FALSE(driver.isNull());
  EXPECT_EQ(576, driver.width());
  EXPECT_EQ(600, driver.height());
  // The driver gets grey; the receipt printer's dots are black or white.
  const int grey = driver.constScanLine(100)[100];
  EXPECT_GT(grey, 60);
  EXPECT_LT(grey, 200);
  EXPECT_EQ(0, driver.constScanLine(550)[400]);  // the second page's square, below the first page
  EXPECT_EQ(255, driver.constScanLine(550)[100]);
  ASSERT_FALSE(escpos.isNull());
  EXPECT_TRUE(only_black_and_white(escpos));
  EXPECT_FALSE(fs::exists(out.path / "t.bin"));
}

TEST(PreviewRoute, FailuresAnswerAsPrintingDoesAndAreNotListed) {
  TempDir out;
  const fs::path till = out.path / "caja.bin";
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(till)}});
  const std::string text = base64("hola");
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"array", "[]"},
      {"no archivo", "{}"},
      {"not base64", R"({"archivo": "YW=J"})"},
      {"not a pdf", Json({{"archivo", text}}).dump()},
      {"tipo a number", Json({{"archivo", text}, {"tipo", 1}}).dump()},
      {"printer not text", Json({{"archivo", text}, {"tipo", "text/plain"}, {"impresora", 0}}).dump()},
      {"printer not installed", Json({{"archivo", text}, {"tipo", "text/plain"}, {"impresora", "NoExiste"}}).dump()},
      {"empty body", ""},
      {"broken json", R"({"archivo": )"},
  };
  std::vector<HttpAnswer> previews;
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    previews.push_back(http(agent.port(), "POST", "/vista-previa", body));
    EXPECT_EQ(400, previews.back().status) << previews.back().body;
  }
  // A member that only the preview reads.
  const HttpAnswer odd = post_json(agent.port(), "/vista-previa", {{"prueba", "sí"}});
  EXPECT_EQ(400, odd.status);
  EXPECT_EQ(Json({{"ok", false}, {"error", "El campo 'prueba' debe ser true o false"}}), odd.json());
  // Failed previews are no failed jobs.
  EXPECT_EQ(0u, http(agent.port(), "GET", "/trabajos").json()["trabajos"].size());

  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].first);
    const HttpAnswer printed = http(agent.port(), "POST", "/imprimir", bodies[i].second);
    EXPECT_EQ(printed.status, previews[i].status);
    EXPECT_EQ(printed.body, previews[i].body);
    EXPECT_EQ(printed.header("Content-Type"), previews[i].header("Content-Type"));
  }
  EXPECT_FALSE(fs::exists(till));
}

// No printer configured and none installed: no width to draw at, as no printer to print on.
TEST(PreviewRoute, NoPrinterAtAllAnswers502AsPrintingDoes) {
  AgentProcess agent(std::vector<std::pair<std::string, std::string>>{{"CUPS_SERVER", "/nonexistent/cups.sock"}});
  const Json job = {{"archivo", base64("hola")}, {"tipo", "text/plain"}};
  const HttpAnswer printed = post_json(agent.port(), "/imprimir", job);
  ASSERT_EQ(502, printed.status) << printed.body;
  for (const Json& body : {job, Json{{"prueba", true}}}) {
    SCOPED_TRACE(body.dump());
    const HttpAnswer preview = post_json(agent.port(), "/vista-previa", body);
    EXPECT_EQ(502, preview.status);
    EXPECT_EQ(printed.body, preview.body);
  }
}

TEST(PreviewRoute, TheTestTicketIsPreviewedForTheDestinationItWouldGoTo) {
  TempDir out;
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(out.path / "caja.bin")},
                    {"destinos", {{"Barra", {{"impresora", "file://" + fixtures::program_path(out.path / "b.bin")},
                                             {"ancho_mm", 58}}}}}});
  const QImage main = grey_of(post_json(agent.port(), "/vista-previa", {{"prueba", true}}).body);
  const QImage named = grey_of(post_json(agent.port(), "/vista-previa", {{"prueba", true}, {"impresora", "Barra"}}).body);
  ASSERT_FALSE(main.isNull());
  ASSERT_FALSE(named.isNull());
  EXPECT_EQ(576, main.width());
  EXPECT_EQ(384, named.width());
  EXPECT_GT(black_pixels(main), 1000);
  // The test ticket's eleven lines at its own font size, not the content's: 28 px at 576 dots.
  const HttpAnswer printed = http(agent.port(), "POST", "/prueba");
  ASSERT_EQ(200, printed.status) << printed.body;
  EXPECT_EQ(printed.json()["alto_px"], main.height());
  EXPECT_EQ(1u, http(agent.port(), "GET", "/trabajos").json()["trabajos"].size());
}

TEST(PreviewRoute, IsAdmittedLikePrinting) {
  TempDir out;
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(out.path / "caja.bin")}});
  const std::string body = Json({{"archivo", base64("hola")}, {"tipo", "text/plain"}}).dump();
  const std::string self = "http://127.0.0.1:" + std::to_string(agent.port());
  struct Case {
    std::string origin;  // "" for none
    int status;
    bool cors;
  };
  const std::vector<Case> cases = {
      {"", 200, false},
      {self, 200, true},
      {"http://localhost:5173", 200, true},  // a billing site of the default list
      {"https://ejemplo.invalid", 403, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    std::vector<std::string> headers;
    if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
    const HttpAnswer a = http(agent.port(), "POST", "/vista-previa", body, headers);
    EXPECT_EQ(c.status, a.status);
    EXPECT_EQ(c.cors, a.has_cors());
    if (c.cors) {
      EXPECT_EQ(c.origin, a.header("Access-Control-Allow-Origin").value_or(""));
    }
    if (c.status == 200) {
      EXPECT_EQ("image/png", a.header("Content-Type").value_or(""));
    } else {
      EXPECT_EQ(Json({{"ok", false}, {"error", "Origen no autorizado"}}), a.json());
    }
    const HttpAnswer preflight = http(agent.port(), "OPTIONS", "/vista-previa", "",
                                      {"Origin: " + (c.origin.empty() ? self : c.origin),
                                       "Access-Control-Request-Method: POST"});
    EXPECT_EQ(c.status == 403 ? 403 : 204, preflight.status);
  }
  // The billing site may preview the test ticket, which it may not print.
  const std::vector<std::string> billing = {"Origin: http://localhost:5173"};
  EXPECT_EQ(200, http(agent.port(), "POST", "/vista-previa", R"({"prueba": true})", billing).status);
  EXPECT_EQ(403, http(agent.port(), "POST", "/prueba", "{}", billing).status);
  EXPECT_FALSE(fs::exists(out.path / "caja.bin"));
}

}  // namespace
}  // namespace agent
