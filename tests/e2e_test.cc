// The whole agent from the outside: the real executable on a loopback port, the private cupsd
// behind it, and a loopback TCP sink as a network receipt printer.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/print/escpos.h"
#include "agent/base/json.h"
#include "agent/os/os.h"
#include "agent/render/render.h"
#include "tests/build_paths.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using fixtures::AgentProcess;
using fixtures::base64;
using fixtures::configure;
using fixtures::http;
using fixtures::HttpAnswer;
using fixtures::post_json;
using fixtures::TcpSink;
using ::testing::ContainsRegex;
using ::testing::StartsWith;
using namespace test;

std::filesystem::path cups_dir() {
  const char* d = std::getenv("CUPS_TEST_DIR");
  return d ? d : "";
}

// A queue of the private cupsd that only this test prints to, removed when the test ends.
class OwnQueue {
 public:
  OwnQueue(const std::string& kind, const std::string& tag)
      : name_("E2E-" + tag + "-" + std::to_string(::getpid())) {
    const std::string script = std::string(agent::test::testdata_dir()) + "/../cups/add-queue.sh";
    ProcessResult r = run_process({"bash", script, cups_dir().string(), name_, kind}, std::chrono::seconds(30));
    if (r.outcome != ProcessResult::Outcome::exited || r.status != 0) {
      throw std::runtime_error("add-queue.sh failed: " + r.err);
    }
    output_ = cups_dir() / "out" / (name_ + (kind == "raw" ? ".bin" : ".pdf"));
  }
  ~OwnQueue() { run_process({"lpadmin", "-x", name_}, std::chrono::seconds(30)); }
  const std::string& name() const { return name_; }
  const std::filesystem::path& output() const { return output_; }

  // Forgets what arrived so far; the next job writes the file anew.
  void clear() const {
    std::error_code ec;
    std::filesystem::remove(output_, ec);
  }
  // The output file once it holds at least `size` bytes and has stopped growing.
  fixtures::Bytes wait_output(std::size_t size = 1) const {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t last = 0;
    int stable = 0;
    while (std::chrono::steady_clock::now() < limit) {
      std::error_code ec;
      const auto now = std::filesystem::file_size(output_, ec);
      if (!ec && now >= size && now == last && ++stable >= 3) return read_bytes(output_);
      if (ec || now != last) stable = 0;
      last = ec ? 0 : now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_bytes(output_);
  }

 private:
  std::string name_;
  std::filesystem::path output_;
};

void require_cupsd() {
  ASSERT_NE(std::getenv("CUPS_SERVER"), nullptr) << "run through ctest, which starts the private cupsd";
  ASSERT_NE(std::getenv("CUPS_TEST_DIR"), nullptr) << "run through ctest, which starts the private cupsd";
}

// One kind of content, the request that carries it and what its ticket must look like.
struct Kind {
  std::string name;
  Json request;
  int paginas;
  int height;
  std::function<void(const PageImage&)> check;
};

std::vector<Kind> kinds() {
  std::vector<Kind> all;
  // Two PDF pages 288 pt wide (scale 2 at 576 dots), 200 and 100 pt high.
  const auto pdf = fixtures::make_pdf({{288, 200, {{0, 0, 144, 100, 0}}}, {288, 100, {{144, 50, 144, 50, 0}}}});
  all.push_back({"pdf", {{"archivo", base64(pdf)}}, 2, 600, [](const PageImage& p) {
                   EXPECT_EQ(0, grey_at(p, 100, 100));
                   EXPECT_EQ(255, grey_at(p, 400, 100));
                   EXPECT_EQ(255, grey_at(p, 100, 300));
                   EXPECT_EQ(0, grey_at(p, 400, 550));
                   EXPECT_EQ(255, grey_at(p, 100, 550));
                 }});
  // A 192 x 100 PNG with its left half black, fitted to 576 x 300; declared as a PDF, which the
  // signature overrules.
  const auto png = fixtures::make_png(192, 100, {{0, 0, 96, 100}});
  all.push_back({"image", {{"archivo", base64(png)}, {"tipo", "application/pdf"}}, 1, 300, [](const PageImage& p) {
                   EXPECT_EQ(288 * 300, black_in(p, 0, 0, 288, 300) + black_in(p, 288, 0, 576, 300));
                   EXPECT_EQ(0, grey_at(p, 100, 150));
                   EXPECT_EQ(255, grey_at(p, 500, 150));
                 }});
  // Two text lines at size 24: 8 + 2 x 31 + 8 rows; its type from the data URL.
  all.push_back({"text", {{"archivo", "data:text/plain;base64," + base64("HOLA\nMUNDO")}}, 1, 78, [](const PageImage& p) {
                   EXPECT_GT(black_in(p, 8, 8, 120, 39), 50);
                   EXPECT_GT(black_in(p, 8, 39, 120, 70), 50);
                   EXPECT_EQ(0, black_in(p, 0, 0, 576, 6));
                   EXPECT_EQ(0, black_in(p, 200, 0, 576, 78));
                 }});
  return all;
}

void expect_ticket(const Kind& k, const fixtures::Bytes& received) {
  const auto preview = decode_raster_preview(received);
  ASSERT_TRUE(preview) << "no raster in what arrived";
  EXPECT_EQ(576, preview->width);
  EXPECT_EQ(k.height, preview->height);
  if (preview->width == 576 && preview->height == k.height) k.check(*preview);
}

void expect_failure(const HttpAnswer& a, int status, const std::string& message, bool prefix) {
  EXPECT_EQ(status, a.status) << a.body;
  const Json j = a.json();
  ASSERT_TRUE(j.is_object());
  ASSERT_EQ(2u, j.size()) << a.body;
  EXPECT_EQ("ok", j.begin().key());
  EXPECT_EQ(false, j["ok"]);
  ASSERT_TRUE(j["error"].is_string());
  if (prefix) {
    EXPECT_THAT(j["error"].get<std::string>(), StartsWith(message));
  } else {
    EXPECT_EQ(message, j["error"]);
  }
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (const auto& item : j.items()) k.push_back(item.key());
  return k;
}

TEST(E2E, StatusShowsTheLastJobOnlyAfterATestTicket) {
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}});

  HttpAnswer status = http(agent.port(), "GET", "/estado");
  ASSERT_EQ(200, status.status);
  Json s = status.json();
  EXPECT_TRUE(s["ultimo_trabajo"].is_null()) << status.body;
  EXPECT_EQ(sink.destination(), s["impresora"]);
  EXPECT_EQ(sink.destination(), s["impresora_configurada"]);

  const HttpAnswer test = http(agent.port(), "POST", "/prueba");
  ASSERT_EQ(200, test.status) << test.body;
  const Json job = test.json();
  EXPECT_EQ((std::vector<std::string>{"ok", "impresora", "canal", "modo", "tipo", "paginas", "copias", "alto_px",
                                      "bytes", "ms", "fecha"}),
            keys(job));
  EXPECT_EQ(true, job["ok"]);
  EXPECT_EQ("prueba", job["tipo"]);
  EXPECT_EQ(sink.destination(), job["impresora"]);
  EXPECT_EQ("red " + sink.destination(), job["canal"]);
  EXPECT_EQ("escpos", job["modo"]);
  EXPECT_EQ(1, job["paginas"]);
  EXPECT_EQ(1, job["copias"]);
  EXPECT_EQ(412, job["alto_px"]);
  EXPECT_THAT(job["fecha"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));

  const auto got = sink.wait_for(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(job["bytes"], got[0].data.size());
  const auto preview = decode_raster_preview(got[0].data);
  ASSERT_TRUE(preview);
  EXPECT_EQ(576, preview->width);
  EXPECT_EQ(412, preview->height);

  for (const char* path : {"/estado", "/status", "/health"}) {
    SCOPED_TRACE(path);
    status = http(agent.port(), "GET", path);
    ASSERT_EQ(200, status.status);
    EXPECT_EQ(job, status.json()["ultimo_trabajo"]);
  }
}

TEST(E2E, PrintsEveryKindToANetworkPrinter) {
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}});
  std::size_t sent = 0;
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const HttpAnswer a = post_json(agent.port(), "/imprimir", k.request);
    ASSERT_EQ(200, a.status) << a.body;
    const Json r = a.json();
    EXPECT_EQ(k.name, r["tipo"]);
    EXPECT_EQ(k.paginas, r["paginas"]);
    EXPECT_EQ(k.height, r["alto_px"]);
    EXPECT_EQ(sink.destination(), r["impresora"]);
    EXPECT_EQ("red " + sink.destination(), r["canal"]);
    const auto got = sink.wait_for(++sent);
    ASSERT_EQ(sent, got.size());
    EXPECT_EQ(r["bytes"], got.back().data.size());
    expect_ticket(k, got.back().data);
  }
  // The log line of a finished job.
  std::string log;
  const std::regex line("INFO +agent\\.jobs: Impreso pdf \\(2 pág\\., 1 copia\\(s\\)\\) en " +
                        std::regex_replace(sink.destination(), std::regex("\\."), "\\.") + " vía red " +
                        std::regex_replace(sink.destination(), std::regex("\\."), "\\.") + " en [0-9]+ ms");
  for (int i = 0; i < 200 && !std::regex_search(log, line); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = agent.log_text();
  }
  EXPECT_TRUE(std::regex_search(log, line)) << log;
}

TEST(E2E, PrintsEveryKindToARawCupsQueue) {
  require_cupsd();
  OwnQueue queue("raw", "Raw");
  AgentProcess agent;
  bool by_request = false;
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    // Alternately the settings' destination and a request's choice of an installed printer.
    Json request = k.request;
    if (by_request) {
      configure(agent, {{"impresora", ""}});
      request["impresora"] = " " + queue.name() + " ";
    } else {
      configure(agent, {{"impresora", queue.name()}});
    }
    by_request = !by_request;
    queue.clear();
    const HttpAnswer a = post_json(agent.port(), "/print", request);
    ASSERT_EQ(200, a.status) << a.body;
    const Json r = a.json();
    EXPECT_EQ(queue.name(), r["impresora"]);
    EXPECT_EQ("CUPS '" + queue.name() + "' (raw)", r["canal"]);
    EXPECT_EQ(k.name, r["tipo"]);
    const auto bytes = queue.wait_output(r["bytes"].get<std::size_t>());
    EXPECT_EQ(r["bytes"], bytes.size());
    expect_ticket(k, bytes);
  }
}

TEST(E2E, CopiesAreSeparateSendsOfOneTicket) {
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}, {"copias", 2}});
  const Kind k = kinds()[0];
  Json request = k.request;
  request["copias"] = 3;
  HttpAnswer a = post_json(agent.port(), "/imprimir", request);
  ASSERT_EQ(200, a.status) << a.body;
  Json r = a.json();
  const auto got = sink.wait_for(3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(3, sink.accepted());
  for (const auto& c : got) EXPECT_EQ(got[0].data, c.data);
  EXPECT_EQ(3, r["copias"]);
  EXPECT_EQ(3 * got[0].data.size(), r["bytes"].get<std::size_t>());
  expect_ticket(k, got[0].data);

  // Without a count in the request the settings' count applies; a silly count is held to 10.
  a = post_json(agent.port(), "/imprimir", k.request);
  ASSERT_EQ(200, a.status);
  EXPECT_EQ(2, a.json()["copias"]);
  request["copias"] = "99";
  a = post_json(agent.port(), "/imprimir", request);
  ASSERT_EQ(200, a.status);
  EXPECT_EQ(10, a.json()["copias"]);
  EXPECT_EQ(15u, sink.wait_for(15).size());
}

// The paper of the first page that the queue's PDF filter wrote: 80 mm wide, `height_mm` high.
void expect_paper(const fixtures::Bytes& pdf, int height_mm) {
  const std::string text(pdf.begin(), pdf.end());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("/MediaBox *\\[ *0 0 ([0-9.]+) ([0-9.]+) *\\]")));
  EXPECT_NEAR(80 * 72 / 25.4, std::stod(m[1]), 1.0);
  EXPECT_NEAR(height_mm * 72 / 25.4, std::stod(m[2]), 1.0);
}

TEST(E2E, DriverModeReachesThePdfQueue) {
  require_cupsd();
  // From the first page: 400 rows at 576 dots is 55.6 mm; shorter tickets get the 50 mm minimum.
  const std::map<std::string, int> paper_mm = {{"pdf", 56}, {"image", 50}, {"text", 50}};
  OwnQueue queue("pdf", "Pdf");
  AgentProcess agent;
  configure(agent, {{"impresora", queue.name()}, {"modo", "driver"}});
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    queue.clear();
    const HttpAnswer a = post_json(agent.port(), "/imprimir", k.request);
    ASSERT_EQ(200, a.status) << a.body;
    const Json r = a.json();
    EXPECT_EQ("driver", r["modo"]);
    EXPECT_EQ("CUPS '" + queue.name() + "' (driver)", r["canal"]);
    EXPECT_EQ(0, r["bytes"]);
    EXPECT_EQ(k.paginas, r["paginas"]);
    const auto pdf = queue.wait_output(100);
    ASSERT_GE(pdf.size(), 5u);
    EXPECT_EQ("%PDF-", std::string(pdf.begin(), pdf.begin() + 5));
    expect_paper(pdf, paper_mm.at(k.name));
  }
  queue.clear();
  const HttpAnswer test = http(agent.port(), "POST", "/prueba");
  ASSERT_EQ(200, test.status) << test.body;
  EXPECT_EQ("CUPS '" + queue.name() + "' (driver)", test.json()["canal"]);
  expect_paper(queue.wait_output(100), 57);  // 412 rows at 576 dots
}

// In driver mode a ticket is kept as its pages: its picture is the preview of the request that
// printed it, and it prints again through the driver, the same pages on the same paper.
TEST(E2E, DriverModeKeepsThePagesAndPrintsThemAgain) {
  require_cupsd();
  OwnQueue queue("pdf", "Reprint");
  AgentProcess agent;
  configure(agent, {{"impresora", queue.name()}, {"modo", "driver"}});
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    queue.clear();
    const HttpAnswer a = post_json(agent.port(), "/imprimir", k.request);
    ASSERT_EQ(200, a.status) << a.body;
    const fixtures::Bytes first = queue.wait_output(100);
    const Json entry = http(agent.port(), "GET", "/trabajos").json()["trabajos"].at(0);
    EXPECT_EQ("paginas", entry["ticket_guardado"]);
    const std::string n = std::to_string(entry["n"].get<long long>());
    const std::optional<KeptTicket> kept = fixtures::kept_ticket(agent.dir(), entry["n"].get<long long>());
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(static_cast<std::size_t>(k.paginas), kept->pages.size());
    int rows = 0;
    for (const PageImage& page : kept->pages) {
      EXPECT_EQ(576, page.width);
      rows += page.height;
    }
    EXPECT_EQ(k.height, rows);

    const HttpAnswer picture = http(agent.port(), "GET", "/trabajos/" + n + "/vista.png");
    ASSERT_EQ(200, picture.status);
    const HttpAnswer preview = post_json(agent.port(), "/vista-previa", k.request);
    ASSERT_EQ(200, preview.status);
    EXPECT_TRUE(picture.body == preview.body) << "the kept ticket's picture differs from the preview";

    queue.clear();
    const HttpAnswer again = http(agent.port(), "POST", "/trabajos/" + n + "/reimprimir");
    ASSERT_EQ(200, again.status) << again.body;
    EXPECT_EQ("CUPS '" + queue.name() + "' (driver)", again.json()["canal"]);
    EXPECT_EQ(k.paginas, again.json()["paginas"]);
    EXPECT_EQ(k.height, again.json()["alto_px"]);
    EXPECT_EQ(0, again.json()["bytes"]);
    const fixtures::Bytes second = queue.wait_output(100);
    ASSERT_GE(second.size(), 5u);
    EXPECT_EQ("%PDF-", std::string(second.begin(), second.begin() + 5));
    const std::regex box("/MediaBox *\\[ *0 0 ([0-9.]+) ([0-9.]+) *\\]");
    std::smatch was, is;
    const std::string first_text(first.begin(), first.end()), second_text(second.begin(), second.end());
    ASSERT_TRUE(std::regex_search(first_text, was, box));
    ASSERT_TRUE(std::regex_search(second_text, is, box));
    EXPECT_EQ(was[0], is[0]);
  }
}

TEST(E2E, RequestFaultsAnswer400WithTheirMessage) {
  require_cupsd();
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}});
  auto pages = [](int n, double w, double h) { return std::vector<fixtures::PdfPage>(n, {w, h, {}}); };
  auto tall = pages(1, 72, 100);
  tall.push_back({72, 4001, {}});  // 32008 rows at 576 dots

  struct Case {
    std::string name;
    std::string body;
    std::string message;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"array", "[]", "El cuerpo debe ser un objeto JSON"},
      {"text", "\"hola\"", "El cuerpo debe ser un objeto JSON"},
      {"null", "null", "El cuerpo debe ser un objeto JSON"},
      {"no archivo", "{}", "El campo 'archivo' está vacío"},
      {"archivo a number", R"({"archivo": 12})", "El campo 'archivo' está vacío"},
      {"tipo a number", Json({{"archivo", base64("hola")}, {"tipo", 1}}).dump(), "El campo 'tipo' debe ser texto"},
      {"both empty", R"({"archivo": "", "base64": null})", "El campo 'archivo' está vacío"},
      {"not base64", R"({"archivo": "YW=J"})", "El campo 'archivo' no es base64 válido: ", true},
      {"empty data url", R"({"archivo": "data:image/png;base64,"})", "El archivo decodificado está vacío"},
      {"unsupported type", Json({{"archivo", base64("hola")}, {"tipo", "Application/Octet-Stream"}}).dump(),
       "Tipo de archivo no soportado: application/octet-stream"},
      {"not a pdf", Json({{"archivo", base64("hola")}}).dump(), "No se pudo abrir el PDF: ", true},
      {"too many pages", Json({{"archivo", base64(fixtures::make_pdf(pages(21, 72, 72)))}}).dump(),
       "El PDF tiene 21 páginas; el máximo es 20"},
      {"page too tall", Json({{"archivo", base64(fixtures::make_pdf(tall))}}).dump(),
       "La página 2 supera el alto máximo (32000 px)"},
      {"no pages", Json({{"archivo", base64(fixtures::make_pdf({}))}}).dump(), "El PDF no tiene páginas"},
      {"broken image", Json({{"archivo", base64("BM no es una imagen")}}).dump(), "No se pudo abrir la imagen: ", true},
      {"image too tall", Json({{"archivo", base64(fixtures::make_png(100, 6000, {}))}}).dump(),
       "La imagen supera el alto máximo (32000 px)"},
      {"printer not text", Json({{"archivo", base64("hola")}, {"tipo", "text/plain"}, {"impresora", 0}}).dump(),
       "El campo 'impresora' debe ser texto"},
      {"printer false", Json({{"archivo", base64("hola")}, {"tipo", "text/plain"}, {"impresora", false}}).dump(),
       "El campo 'impresora' debe ser texto"},
      {"printer not installed", Json({{"archivo", base64("hola")}, {"tipo", "text/plain"}, {"impresora", "Caja d'Oro"}}).dump(),
       "Impresora no reconocida: \"Caja d'Oro\"; configúrala desde la página del agente"},
      {"network form is no choice",
       Json({{"archivo", base64("hola")}, {"tipo", "text/plain"}, {"impresora", sink.destination()}}).dump(),
       "Impresora no reconocida: '" + sink.destination() + "'; configúrala desde la página del agente"},
      {"bad content before bad printer", R"({"archivo": "**", "impresora": "NoExiste"})",
       "El campo 'archivo' no es base64 válido: ", true},
      {"empty body", "", "Cuerpo vacío"},
      {"broken json", R"({"archivo": )", "JSON inválido: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(http(agent.port(), "POST", "/imprimir", c.body), 400, c.message, c.prefix);
  }
  EXPECT_EQ(0, sink.accepted()) << "a refused request printed";
  EXPECT_TRUE(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"].is_null());
}

TEST(E2E, OddValuesArePrintedOrRefusedNeverHalfDone) {
  require_cupsd();
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}});
  const std::string text = base64("HOLA");
  struct Case {
    std::string name;
    std::string body;
    int status;
    int copias;  // for 200
    std::string message;  // beginning of the error, for the others
  };
  const std::vector<Case> cases = {
      {"huge real count", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "copias": 1e308})", 200, 10, ""},
      {"huge negative count", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "copias": -1e308})", 200, 1, ""},
      {"huge unsigned count", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "copias": 18446744073709551615})",
       200, 10, ""},
      {"count of many digits", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "copias": "-99999999999999999999"})",
       200, 1, ""},
      {"count as nested list", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "copias": [[3]]})", 200, 1, ""},
      {"unknown members", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "x": {"y": [1, null]}})", 200, 1, ""},
      {"null printer", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "impresora": null})", 200, 1, ""},
      {"very long printer name",
       Json({{"archivo", text}, {"tipo", "text/plain"}, {"impresora", std::string(100000, 'x')}}).dump(), 400, 0,
       "Impresora no reconocida: 'xxxx"},
      {"printer as object", R"({"archivo": ")" + text + R"(", "tipo": "text/plain", "impresora": {"nombre": "POS-80"}})", 400, 0,
       "El campo 'impresora' debe ser texto"},
      // The content is rendered before the printer is looked at: without a type it is taken as a
      // PDF, and that fault is the one reported.
      {"unreadable content and printer as object", R"({"archivo": ")" + text + R"(", "impresora": {"nombre": "POS-80"}})",
       400, 0, "No se pudo abrir el PDF: "},
      {"archivo as object", R"({"archivo": {"a": 1}})", 400, 0, "El campo 'archivo' está vacío"},
      {"archivo of a huge number", R"({"archivo": 1e308})", 400, 0, "El campo 'archivo' está vacío"},
      {"base64 as list", R"({"archivo": "", "base64": ["YWJj"]})", 400, 0, "El campo 'archivo' está vacío"},
      {"tipo as list", R"({"archivo": ")" + text + R"(", "tipo": ["text/plain"]})", 400, 0, "El campo 'tipo' debe ser texto"},
      {"nested deeply", std::string(5000, '[') + std::string(5000, ']'), 400, 0, ""},
  };
  int printed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = http(agent.port(), "POST", "/imprimir", c.body);
    ASSERT_EQ(c.status, a.status) << a.body;
    const Json j = a.json();
    if (c.status == 200) {
      EXPECT_EQ(c.copias, j["copias"]);
      printed += c.copias;
    } else {
      EXPECT_EQ(false, j["ok"]);
      EXPECT_THAT(j["error"].get<std::string>(), StartsWith(c.message));
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(printed), sink.wait_for(static_cast<std::size_t>(printed)).size());
  EXPECT_EQ(printed, sink.accepted());
  EXPECT_EQ(200, http(agent.port(), "GET", "/health").status);
}

TEST(E2E, PrinterFaultsAnswer502WithTheirMessage) {
  require_cupsd();
  AgentProcess agent;
  const std::string nobody = "127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::string destination;
    std::string modo;
    std::string message;
  };
  // A printer that is not there: CUPS's lp says so, or Windows' spooler (the Windows program).
  const bool windows = fixtures::windows_agent().has_value();
  const std::string unknown_printer = "no hay ninguna impresora con ese nombre";  // ERROR_INVALID_PRINTER_NAME
  const std::vector<Case> cases = {
      {nobody, "escpos", "No se pudo conectar con " + nobody + ": "},
      {"tcp://" + nobody, "escpos", "No se pudo conectar con " + nobody + ": "},
      {"NoExiste-E2E", "escpos",
       windows ? "No se encontró la impresora 'NoExiste-E2E': " + unknown_printer : "lp falló para 'NoExiste-E2E': "},
      {"NoExiste-E2E", "driver",
       windows ? "No se pudo abrir el driver de 'NoExiste-E2E': " + unknown_printer : "lp falló para 'NoExiste-E2E': "},
      {"/dev/mirtaven-no-existe/lp0", "escpos",
       "No se pudo escribir en /dev/mirtaven-no-existe/lp0: no existe el dispositivo"},
  };
  const Json job = {{"archivo", base64("hola")}, {"tipo", "text/plain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " " + c.modo);
    configure(agent, {{"impresora", c.destination}, {"modo", c.modo}});
    expect_failure(post_json(agent.port(), "/imprimir", job), 502, c.message, true);
    expect_failure(http(agent.port(), "POST", "/prueba"), 502, c.message, true);
    // The status record shows the configured destination all the same.
    EXPECT_EQ(c.destination, http(agent.port(), "GET", "/estado").json()["impresora"]);
  }
  EXPECT_TRUE(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"].is_null());
}

TEST(E2E, AMissingDeviceNodeAnswers502AndIsNeverMade) {
  // An unplugged USB printer: its node is gone from a folder that is there and writable.
  DevShmName gone("e2e-lp-missing");
  if (!gone.exists) GTEST_SKIP() << "no /dev/shm";
  AgentProcess agent;
  const std::string dest = gone.path.string();
  configure(agent, {{"impresora", dest}});
  const Json ready = http(agent.port(), "GET", "/impresora/estado").json();
  EXPECT_EQ(false, ready["lista"]) << ready.dump();
  EXPECT_EQ("No existe el dispositivo " + dest, ready["detalle"]);
  const std::string message = "No se pudo escribir en " + dest + ": no existe el dispositivo";
  expect_failure(post_json(agent.port(), "/imprimir", {{"archivo", base64("hola")}, {"tipo", "text/plain"}}),
                 502, message, false);
  expect_failure(http(agent.port(), "POST", "/prueba"), 502, message, false);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(gone.path)))
      << "the ticket went into a file of its own";
  EXPECT_TRUE(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"].is_null());
}

TEST(E2E, AFileInAFolderStillToBeMadeIsReadyAndPrints) {
  TempDir out;
  const std::filesystem::path file = out.path / "nuevo" / "caja" / "ticket.bin";
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(file)}});
  const Json ready = http(agent.port(), "GET", "/impresora/estado").json();
  EXPECT_EQ(true, ready["lista"]) << ready.dump();
  EXPECT_EQ(true, ready["alcanzable"]) << ready.dump();
  EXPECT_FALSE(std::filesystem::exists(out.path / "nuevo")) << "the check made the folder";
  const HttpAnswer a =
      post_json(agent.port(), "/imprimir", {{"archivo", base64("hola")}, {"tipo", "text/plain"}});
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_TRUE(decode_raster_preview(read_bytes(file))) << "no ticket in " << file;
}

TEST(E2E, NoPrinterAtAllAnswers502) {
  AgentProcess agent(std::vector<std::pair<std::string, std::string>>{{"CUPS_SERVER", "/nonexistent/cups.sock"}});
  const std::string message = "No hay impresoras instaladas y no se configuró ninguna";
  const Json s = http(agent.port(), "GET", "/estado").json();
  EXPECT_TRUE(s["impresora"].is_null());
  EXPECT_EQ("", s["impresora_configurada"]);
  expect_failure(http(agent.port(), "POST", "/prueba"), 502, message, false);
  expect_failure(post_json(agent.port(), "/imprimir", {{"archivo", base64("hola")}, {"tipo", "text/plain"}}), 502,
                 message, false);
  EXPECT_TRUE(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"].is_null());
}

TEST(E2E, TwoRequestsAtOnceSendOneAfterTheOther) {
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}});
  // Two pictures already at the dot width, so both render at full speed in parallel; ten copies
  // each, sent at the same moment. Each ticket (500 rows, 36 kB) fits in the sink's receive
  // window, so a connection's end reaches the sink before the sender can open the next one.
  const auto a = fixtures::make_png(576, 500, {{0, 0, 200, 200}});
  const auto b = fixtures::make_png(576, 500, {{300, 300, 200, 200}});
  constexpr std::size_t COPIES = 10;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = sink.connections().size();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto send = [&](const fixtures::Bytes& content) {
      start.wait();
      return post_json(agent.port(), "/imprimir", {{"archivo", base64(content)}, {"copias", COPIES}});
    };
    auto first = std::async(std::launch::async, send, a);
    auto second = std::async(std::launch::async, send, b);
    go.set_value();
    const HttpAnswer one = first.get(), two = second.get();
    EXPECT_EQ(200, one.status) << one.body;
    EXPECT_EQ(200, two.status) << two.body;
    // Ten of one ticket, then ten of the other, each connection after the one before has closed.
    fixtures::expect_two_jobs_in_turn(sink, before, COPIES);
  }
}

TEST(E2E, JobsWaitForThePrintLockButRenderWhileItIsHeld) {
  // The sink stops reading and takes little into its buffers, so a large ticket holds its job
  // inside the print lock until the sink reads again.
  TcpSink sink(-1, 4096);
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()}});
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "linea " + std::to_string(i) + "\n";  // 93047 rows, 6.7 MB of raster
  sink.pause(true);
  auto big = std::async(std::launch::async, [&] {
    return post_json(agent.port(), "/imprimir", {{"archivo", base64(long_text)}, {"tipo", "text/plain"}});
  });
  ASSERT_TRUE(sink.wait_accepted(1));

  // Content is decoded and rendered outside the lock: a fault found by rendering answers now.
  const HttpAnswer refused = post_json(agent.port(), "/imprimir", {{"archivo", base64(fixtures::make_png(100, 6000, {}))}});
  expect_failure(refused, 400, "La imagen supera el alto máximo (32000 px)", false);
  // The status route takes no print lock.
  const HttpAnswer status = http(agent.port(), "GET", "/estado");
  EXPECT_EQ(200, status.status);
  EXPECT_TRUE(status.json()["ultimo_trabajo"].is_null());
  EXPECT_EQ(std::future_status::timeout, big.wait_for(std::chrono::seconds(0)))
      << "the large job finished while the printer read nothing";

  auto small = std::async(std::launch::async, [&] {
    return post_json(agent.port(), "/imprimir", {{"archivo", base64("HOLA")}, {"tipo", "text/plain"}});
  });
  sink.pause(false);
  const HttpAnswer big_answer = big.get();
  const HttpAnswer small_answer = small.get();
  ASSERT_EQ(200, big_answer.status) << big_answer.body;
  ASSERT_EQ(200, small_answer.status) << small_answer.body;
  const auto got = sink.wait_for(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(big_answer.json()["bytes"], got[0].data.size());
  EXPECT_EQ(small_answer.json()["bytes"], got[1].data.size());
  EXPECT_GE(got[1].accepted, got[0].closed);
}

TEST(E2E, ATextJobAt48ColumnsPrintsTheWholeRulerOn80mm) {
  TempDir out;
  const std::filesystem::path file = out.path / "ticket.bin";
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(file)}, {"ancho_mm", 80}});
  std::string ruler;
  for (int i = 1; i <= 48; ++i) ruler += static_cast<char>('0' + i % 10);
  HttpAnswer a = post_json(agent.port(), "/imprimir",
                           {{"archivo", base64(ruler)}, {"tipo", "text/plain"}, {"columnas", 48}});
  ASSERT_EQ(200, a.status) << a.body;
  EXPECT_FALSE(a.json().contains("lineas_cortadas")) << a.body;
  auto preview = decode_raster_preview(read_bytes(file));
  ASSERT_TRUE(preview) << "no ticket in " << file;
  ASSERT_EQ(576, preview->width);
  // 48 cells between margins of 8 dots are 560 / 48 = 11.7 dots each: the 47th character ends
  // before dot 547, so ink from there on is the 48th's; it ends inside the right margin.
  EXPECT_GT(black_in(*preview, 547, 0, 568, preview->height), 10);
  EXPECT_EQ(0, black_in(*preview, 568, 0, 576, preview->height));
  EXPECT_EQ(0, black_in(*preview, 0, 0, 8, preview->height));

  // At the default size the same ruler loses its last 8 characters, and the answer says so.
  std::filesystem::remove(file);
  a = post_json(agent.port(), "/imprimir",
                {{"archivo", base64(ruler + "\n" + ruler)}, {"tipo", "text/plain"}});
  ASSERT_EQ(200, a.status) << a.body;
  EXPECT_EQ(2, a.json()["lineas_cortadas"]) << a.body;
  preview = decode_raster_preview(read_bytes(file));
  ASSERT_TRUE(preview);
  EXPECT_GT(black_in(*preview, 570, 0, 576, preview->height), 0)
      << "the 41st character is not cut at the edge";
}

}  // namespace
}  // namespace agent
