// Tickets that the billing application encoded itself as ESC/POS: the setting that lets them in,
// the content that counts as one, and the real executable sending them byte for byte, copies
// included, to a network printer and to a file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/base/errors.h"
#include "agent/base/json.h"
#include "agent/jobs/jobs.h"
#include "agent/print/escpos.h"
#include "agent/render/payload.h"
#include "agent/settings/config.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using fixtures::AgentProcess;
using fixtures::base64;
using fixtures::Bytes;
using fixtures::configure;
using fixtures::http;
using fixtures::HttpAnswer;
using fixtures::post_json;
using fixtures::TcpSink;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace test;

// A ticket as a billing page's encoder makes it: reset, a line of text, a bold line, feed, cut and
// a drawer pulse, with the bytes a text-mode write or a careless copy would change (CR LF, a lone
// LF, Ctrl-Z, NUL, 0xFF) and no signature of a PDF or an image at its start.
const Bytes TICKET = {0x1B, 0x40,                                // ESC @
                      'C', 'a', 'f', 0xC3, 0xA9, 0x0D, 0x0A,     // "Café" CR LF
                      0x1B, 0x45, 0x01, 'T', 'o', 't', 'a', 'l', 0x0A, 0x1B, 0x45, 0x00,  // ESC E 1, ESC E 0
                      0x1A, 0x00, 0xFF, 0x0D,                    // Ctrl-Z, NUL, 0xFF, a lone CR
                      0x1B, 0x64, 0x04,                          // ESC d 4
                      0x1D, 0x56, 0x42, 0x00,                    // GS V B 0: partial cut
                      0x1B, 0x70, 0x00, 0x19, 0xFA};             // ESC p: drawer pulse

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (const auto& item : j.items()) k.push_back(item.key());
  return k;
}

void expect_failure(const HttpAnswer& a, int status, const std::string& message) {
  EXPECT_EQ(status, a.status) << a.body;
  EXPECT_EQ(Json({{"ok", false}, {"error", message}}), a.json()) << a.body;
}

// The agent's log once it holds a line matching `line`, or as it is after a generous wait.
std::string log_with(const AgentProcess& agent, const std::regex& line) {
  std::string log = agent.log_text();
  for (int i = 0; i < 500 && !std::regex_search(log, line); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = agent.log_text();
  }
  return log;
}

std::string regex_escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

constexpr const char* OFF = "Los tickets ESC/POS están desactivados; actívalos en la página del agente";
constexpr const char* DRIVER = "Los tickets ESC/POS solo se envían a impresoras en modo ESC/POS";

// ---------------------------------------------------------------------------------------------
// What counts as an encoded ticket, and the setting

TEST(RawTickets, OnlyContentWithoutASignatureDeclaredAsEscposIsAnEncodedTicket) {
  const Bytes pdf = {'%', 'P', 'D', 'F', '-', '1', '.', '4'};
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  const Bytes bmp = {'B', 'M', 0x1B, 0x40};
  const Bytes almost_pdf = {'%', 'P', 'D', 'F', '1'};
  struct Case {
    const char* name;
    Bytes data;
    std::optional<std::string> tipo;
    bool encoded;
  };
  const std::vector<Case> cases = {
      {"escpos bytes", TICKET, "application/vnd.escpos", true},
      {"letter case of the type", TICKET, "Application/VND.ESCPOS", true},
      {"a text that is no signature", almost_pdf, "application/vnd.escpos", true},
      {"a PDF", pdf, "application/vnd.escpos", false},
      {"a PNG", png, "application/vnd.escpos", false},
      {"a JPEG", jpeg, "application/vnd.escpos", false},
      {"a BMP signature", bmp, "application/vnd.escpos", false},
      {"no declared type", TICKET, std::nullopt, false},
      {"another type", TICKET, "application/octet-stream", false},
      {"a type with parameters", TICKET, "application/vnd.escpos;charset=cp858", false},
      {"blanks around the type", TICKET, " application/vnd.escpos", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, is_encoded_ticket(c.data, c.tipo));
  }
  // Content with a signature keeps the kind it says.
  EXPECT_EQ("pdf", kind_name(detect_kind(pdf, std::string(ESCPOS_TYPE))));
  EXPECT_EQ("image", kind_name(detect_kind(bmp, std::string(ESCPOS_TYPE))));
}

TEST(RawTickets, SettingIsOffByDefaultAndWrittenAfterTheThirteenOnlyWhenOn) {
  EXPECT_FALSE(Config{}.permitir_escpos);
  const Json off = to_json(normalize(Json::object()));
  EXPECT_FALSE(off.contains("permitir_escpos"));
  EXPECT_EQ(13u, off.size());
  for (const auto& [value, on] : std::vector<std::pair<Json, bool>>{
           {true, true}, {"sí", true}, {"on", true}, {1, true}, {false, false}, {"no", false}, {0, false},
           {nullptr, false}}) {
    SCOPED_TRACE(value.dump());
    const Config cfg = normalize(Json{{"permitir_escpos", value}});
    EXPECT_EQ(on, cfg.permitir_escpos);
    const Json j = to_json(cfg);
    if (on) {
      ASSERT_EQ(14u, j.size());
      EXPECT_EQ("permitir_escpos", (--j.end()).key());
      EXPECT_EQ(true, j["permitir_escpos"]);
    } else {
      EXPECT_EQ(off, j);
    }
  }
  Config cfg;
  cfg.permitir_escpos = true;
  cfg.origenes_permitidos = {};
  EXPECT_THAT(config_text(cfg, false), ::testing::EndsWith("  \"origenes_permitidos\": [],\n"
                                                           "  \"permitir_escpos\": true\n"
                                                           "}"));
  EXPECT_TRUE(is_setting_key("permitir_escpos"));
  EXPECT_FALSE(is_setting_key("permitir"));
}

TEST(RawTickets, PageAndConfigFileTurnTheSettingOnAndOff) {
  AgentProcess agent;
  const std::filesystem::path file = agent.dir() / "config.json";
  EXPECT_FALSE(http(agent.port(), "GET", "/config").json()["config"].contains("permitir_escpos"));

  Json saved = configure(agent, {{"permitir_escpos", true}});
  EXPECT_EQ(true, saved["config"]["permitir_escpos"]);
  EXPECT_EQ("permitir_escpos", keys(saved["config"]).back());
  EXPECT_EQ(saved["config"], http(agent.port(), "GET", "/config").json()["config"]);
  const Json on_disk = Json::parse(fixtures::with_lf_line_ends(read_file(file)));
  EXPECT_EQ("permitir_escpos", keys(on_disk).back());
  EXPECT_EQ(true, on_disk["permitir_escpos"]);

  // Other changes leave it as it is; turned off, it is gone from the answer and the file.
  saved = configure(agent, {{"copias", 2}});
  EXPECT_EQ(true, saved["config"]["permitir_escpos"]);
  saved = configure(agent, {{"permitir_escpos", false}});
  EXPECT_FALSE(saved["config"].contains("permitir_escpos"));
  EXPECT_FALSE(Json::parse(fixtures::with_lf_line_ends(read_file(file))).contains("permitir_escpos"));
}

// ---------------------------------------------------------------------------------------------
// The real executable

TEST(RawTickets, EncodedTicketArrivesUnchangedOnceForEachCopy) {
  TcpSink sink;
  AgentProcess agent;
  // Settings that would add a feed, a cut, a drawer pulse and a margin to any other ticket.
  configure(agent, {{"impresora", sink.destination()}, {"permitir_escpos", true}, {"lineas_avance", 6},
                    {"cortar", true}, {"abrir_gaveta", true}, {"margen_izq_puntos", 40}, {"copias", 3}});

  const HttpAnswer a = post_json(agent.port(), "/imprimir",
                                 {{"archivo", base64(TICKET)}, {"tipo", "application/vnd.escpos"}, {"copias", 2},
                                  {"id", "F-0001"}});
  ASSERT_EQ(200, a.status) << a.body;
  const Json job = a.json();
  EXPECT_EQ((std::vector<std::string>{"ok", "impresora", "canal", "modo", "tipo", "paginas", "copias", "alto_px",
                                      "bytes", "ms", "fecha"}),
            keys(job));
  EXPECT_EQ(true, job["ok"]);
  EXPECT_EQ(sink.destination(), job["impresora"]);
  EXPECT_EQ("red " + sink.destination(), job["canal"]);
  EXPECT_EQ("escpos", job["modo"]);
  EXPECT_EQ("escpos", job["tipo"]);
  EXPECT_EQ(0, job["paginas"]);
  EXPECT_EQ(2, job["copias"]);
  EXPECT_EQ(0, job["alto_px"]);
  EXPECT_EQ(2 * TICKET.size(), job["bytes"].get<std::size_t>());
  EXPECT_THAT(job["fecha"].get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));

  const auto got = sink.wait_for(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(TICKET, got[0].data);
  EXPECT_EQ(TICKET, got[1].data);
  EXPECT_GE(got[1].accepted, got[0].closed);

  // The status, the history and the log know it as any other job.
  EXPECT_EQ(job, http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"]);
  Json newest = http(agent.port(), "GET", "/trabajos").json()["trabajos"].at(0);
  EXPECT_EQ("F-0001", newest["id"]);
  // Kept as it went out, under the entry's number.
  EXPECT_EQ("escpos", newest["ticket_guardado"]);
  const std::optional<Bytes> kept = fixtures::kept_stream(agent.dir(), newest["n"].get<long long>());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(TICKET, *kept);
  for (const char* key : {"id", "n", "ticket_guardado"}) newest.erase(key);
  EXPECT_EQ(job, newest);
  const std::regex line("INFO +agent\\.jobs: Impreso escpos \\(0 pág\\., 2 copia\\(s\\)\\) en " +
                        regex_escaped(sink.destination()) + " vía red " + regex_escaped(sink.destination()) +
                        " en [0-9]+ ms");
  const std::string log = log_with(agent, line);
  EXPECT_TRUE(std::regex_search(log, line)) << log;

  // The same id again is answered from the first job, and nothing goes out.
  const HttpAnswer again = post_json(agent.port(), "/imprimir",
                                     {{"archivo", base64(TICKET)}, {"tipo", "application/vnd.escpos"},
                                      {"copias", 2}, {"id", "F-0001"}});
  ASSERT_EQ(200, again.status) << again.body;
  EXPECT_EQ(true, again.json()["repetido"]);
  // Without a count of its own, the settings' count; the type from a data URL counts as declared.
  const HttpAnswer by_url =
      post_json(agent.port(), "/imprimir", {{"archivo", "data:application/vnd.escpos;base64," + base64(TICKET)}});
  ASSERT_EQ(200, by_url.status) << by_url.body;
  EXPECT_EQ(3, by_url.json()["copias"]);
  EXPECT_EQ("escpos", by_url.json()["tipo"]);
  const auto all = sink.wait_for(5);
  ASSERT_EQ(5u, all.size());
  for (const auto& c : all) EXPECT_EQ(TICKET, c.data) << "connection " << c.index;
  EXPECT_EQ(5, sink.accepted());
}

TEST(RawTickets, FileDestinationHoldsTheTicketByteForByte) {
  TempDir out;
  const std::filesystem::path file = out.path / "caja" / "ticket.bin";
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(file)}, {"permitir_escpos", true}});
  const HttpAnswer a = post_json(agent.port(), "/imprimir",
                                 {{"archivo", base64(TICKET)}, {"tipo", "APPLICATION/VND.ESCPOS"}, {"copias", 2}});
  ASSERT_EQ(200, a.status) << a.body;
  EXPECT_EQ(2 * TICKET.size(), a.json()["bytes"].get<std::size_t>());
  EXPECT_EQ("archivo " + fixtures::program_path(file), a.json()["canal"]);
  // Each copy replaces the file: what is left is one copy, exactly.
  EXPECT_EQ(TICKET, read_bytes(file));
}

TEST(RawTickets, RefusedWhileOffAndInDriverModeWithNothingSent) {
  TcpSink sink;
  AgentProcess agent;
  struct Case {
    const char* name;
    Json settings;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"off by default", Json::object(), OFF},
      {"off in driver mode", {{"modo", "driver"}}, OFF},
      {"on in driver mode", {{"modo", "driver"}, {"permitir_escpos", true}}, DRIVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json settings = {{"impresora", sink.destination()}, {"modo", "escpos"}, {"permitir_escpos", false}};
    settings.update(c.settings);
    configure(agent, settings);
    expect_failure(post_json(agent.port(), "/imprimir",
                             {{"archivo", base64(TICKET)}, {"tipo", "application/vnd.escpos"}, {"copias", 2}}),
                   400, c.message);
    // The refusal comes before the printer is looked at.
    expect_failure(post_json(agent.port(), "/imprimir",
                             {{"archivo", base64(TICKET)}, {"tipo", "application/vnd.escpos"}, {"impresora", "NoHay"}}),
                   400, c.message);
    const Json failed = http(agent.port(), "GET", "/trabajos").json()["trabajos"].at(0);
    EXPECT_EQ(false, failed["ok"]);
    EXPECT_EQ("escpos", failed["tipo"]);
    EXPECT_EQ(400, failed["status"]);
    EXPECT_EQ(c.message, failed["error"]);
  }
  EXPECT_TRUE(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"].is_null());

  // A text ticket afterwards is the first and only thing the printer gets.
  configure(agent, {{"modo", "escpos"}});
  ASSERT_EQ(200, post_json(agent.port(), "/imprimir", {{"archivo", base64("HOLA")}, {"tipo", "text/plain"}}).status);
  const auto got = sink.wait_for(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(decode_raster_preview(got[0].data)) << "the first thing sent was no rendered ticket";
  EXPECT_EQ(1, sink.accepted());
}

TEST(RawTickets, ContentWithASignaturePrintsAsWhatItIsWhateverItsDeclaredType) {
  TcpSink sink;
  AgentProcess agent;
  const Bytes pdf = fixtures::make_pdf({{288, 100, {{0, 0, 144, 100, 0}}}});
  const Bytes png = fixtures::make_png(96, 50, {{0, 0, 48, 50}});
  std::size_t sent = 0;
  for (bool on : {false, true}) {
    configure(agent, {{"impresora", sink.destination()}, {"permitir_escpos", on}});
    for (const auto& [kind, content, height] :
         std::vector<std::tuple<std::string, Bytes, int>>{{"pdf", pdf, 200}, {"image", png, 300}}) {
      SCOPED_TRACE(kind + (on ? " on" : " off"));
      const HttpAnswer a =
          post_json(agent.port(), "/imprimir", {{"archivo", base64(content)}, {"tipo", "application/vnd.escpos"}});
      ASSERT_EQ(200, a.status) << a.body;
      EXPECT_EQ(kind, a.json()["tipo"]);
      EXPECT_EQ(1, a.json()["paginas"]);
      const auto got = sink.wait_for(++sent);
      ASSERT_EQ(sent, got.size());
      const auto preview = decode_raster_preview(got.back().data);
      ASSERT_TRUE(preview);
      EXPECT_EQ(576, preview->width);
      EXPECT_EQ(height, preview->height);
    }
  }
  // Unknown content of another declared type is refused as before, the setting on or off.
  expect_failure(post_json(agent.port(), "/imprimir", {{"archivo", base64(TICKET)}, {"tipo", "application/octet-stream"}}),
                 400, "Tipo de archivo no soportado: application/octet-stream");
}

TEST(RawTickets, ACopyThatFailsEndsTheJobAfterTheCopiesBeforeIt) {
  AgentState state{Config{}};
  // A ticket far larger than the socket buffers, so that a reset connection is noticed while sending.
  Bytes big(8500000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  TcpSink sink(1, 4096);  // reads the first connection, resets the later ones
  Config cfg;
  cfg.impresora = sink.destination();
  cfg.permitir_escpos = true;
  const auto before = state.last_job();
  EXPECT_THAT([&] { _dispatch_encoded(state, big, sink.destination(), 3, cfg, std::chrono::steady_clock::now()); },
              ::testing::ThrowsMessage<PrinterError>(
                  ::testing::StartsWith("No se pudo conectar con " + sink.destination() + ": ")));
  const auto got = sink.wait_for(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].data == big) << "the first copy arrived with " << got[0].data.size() << " bytes";
  EXPECT_EQ(2, sink.accepted()) << "a third copy was tried";
  ASSERT_EQ(before.has_value(), state.last_job().has_value());
  if (before) {
    EXPECT_EQ(to_json(*before), to_json(*state.last_job()));
  }
}

TEST(RawTickets, DispatchRefusesBeforeAnythingIsSent) {
  AgentState state{Config{}};
  TcpSink sink;
  for (const auto& [on, modo, message] : std::vector<std::tuple<bool, std::string, std::string>>{
           {false, "escpos", OFF}, {true, "driver", DRIVER}}) {
    SCOPED_TRACE(modo);
    Config cfg;
    cfg.permitir_escpos = on;
    cfg.modo = modo;
    EXPECT_THAT([&] { _dispatch_encoded(state, TICKET, sink.destination(), 1, cfg, std::chrono::steady_clock::now()); },
                ::testing::ThrowsMessage<PayloadError>(message));
  }
  // A ticket that may go, and is the first the printer sees.
  Config cfg;
  cfg.permitir_escpos = true;
  const JobResult r = _dispatch_encoded(state, TICKET, sink.destination(), 1, cfg, std::chrono::steady_clock::now());
  EXPECT_EQ(static_cast<long long>(TICKET.size()), r.bytes);
  EXPECT_EQ("escpos", r.tipo);
  const auto got = sink.wait_for(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(TICKET, got[0].data);
  EXPECT_EQ(1, sink.accepted());
}

}  // namespace
}  // namespace agent
