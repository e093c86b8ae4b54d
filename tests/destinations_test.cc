// Named destinations: the `destinos` setting's normalisation, its place in config.json and in the
// answers, and the settings a job to one uses (suite DestinationSettings); then the real agent
// printing to two destinations at once, the drawer route, and their refusals (suite Destinations).

#include "agent/settings/destinations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/errors.h"
#include "agent/base/json.h"
#include "agent/http/server.h"
#include "agent/print/escpos.h"
#include "agent/settings/config.h"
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
using fixtures::TcpSink;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::ThrowsMessage;
using namespace test;

// ---------------------------------------------------------------------------------------------
// The setting

// `destinos` of the record normalised, as the settings' JSON gives it; null when it is left out.
Json destinos_of(const Json& record) {
  const Json j = to_json(normalize(record));
  return j.contains("destinos") ? j.at("destinos") : Json(nullptr);
}

TEST(DestinationSettings, EntriesAreNormalisedByTheMainRulesAndKeepTheirOwnValuesOnly) {
  struct Case {
    const char* name;
    const char* entry;     // JSON of the one entry "cocina"
    const char* expected;  // JSON of what is kept of it
  };
  const Case cases[] = {
      {"a destination alone", R"({"impresora": "file:///tmp/cocina.bin"})",
       R"({"impresora": "file:///tmp/cocina.bin"})"},
      {"texts and numbers converted, settings order, clamps applied",
       R"({"copias": 25, "cortar": "no", "ancho_mm": "58", "impresora": "  10.0.0.5:9100 ", "modo": " driver ",
           "umbral": 0, "lineas_avance": "7", "dither": "Sí", "abrir_gaveta": 1, "puntos": 5000, "margen_izq_puntos": -4})",
       R"({"impresora": "10.0.0.5:9100", "modo": "driver", "ancho_mm": 58, "puntos": 2048, "dither": true,
           "umbral": 1, "lineas_avance": 7, "cortar": false, "abrir_gaveta": true, "copias": 10,
           "margen_izq_puntos": 0})"},
      // Where the main settings would put the default, the entry keeps no value: the main settings decide.
      {"values the main settings replace by their default",
       R"({"impresora": "POS-58", "ancho_mm": 60, "modo": "Driver", "copias": "abc", "umbral": null, "puntos": [1]})",
       R"({"impresora": "POS-58"})"},
      {"members that are no print setting are dropped",
       R"({"impresora": "POS-58", "puerto": 1234, "origenes_permitidos": ["*"], "destinos": {}, "otra": 1})",
       R"({"impresora": "POS-58"})"},
      {"a non-text destination by its text form", R"({"impresora": 42})", R"({"impresora": "42"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = {{"destinos", {{"cocina", Json::parse(c.entry)}}}};
    EXPECT_EQ(Json({{"cocina", Json::parse(c.expected)}}), destinos_of(record));
  }
}

TEST(DestinationSettings, EntriesThatCantBeUsedAreLeftOutAndTheRestKept) {
  struct Case {
    const char* name;
    const char* destinos;
    const char* kept;  // the names kept, in order (JSON array)
  };
  const Case cases[] = {
      {"names of letters, digits, - and _ up to 32",
       R"({"a-b_C9": {"impresora": "x"}, "12345678901234567890123456789012": {"impresora": "x"}})",
       R"(["a-b_C9", "12345678901234567890123456789012"])"},
      {"names that are not",
       R"({"": {"impresora": "x"}, "caja 1": {"impresora": "x"}, "baño": {"impresora": "x"},
          "123456789012345678901234567890123": {"impresora": "x"}, "a.b": {"impresora": "x"}, "ok": {"impresora": "x"}})",
       R"(["ok"])"},
      {"a name trimmed", R"({" Barra\t": {"impresora": "x"}})", R"(["Barra"])"},
      {"the same name in another letter case: the first stays",
       R"({"Cocina": {"impresora": "a"}, "COCINA": {"impresora": "b"}, "cocina ": {"impresora": "c"}})",
       R"(["Cocina"])"},
      {"an entry that is no object",
       R"({"bar": "file:///tmp/bar.bin", "caja": null, "otra": ["x"], "ok": {"impresora": "x"}})",
       R"(["ok"])"},
      {"an entry without destination",
       R"({"a": {}, "b": {"impresora": ""}, "c": {"impresora": "   "}, "d": {"impresora": null}, "e": {"impresora": false},
           "f": {"modo": "driver"}, "ok": {"impresora": "x"}})",
       R"(["ok"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = destinos_of({{"destinos", Json::parse(c.destinos)}});
    std::vector<std::string> names;
    if (got.is_object()) {
      for (const auto& [name, entry] : got.items()) names.push_back(name);
    }
    EXPECT_EQ(Json::parse(c.kept).get<std::vector<std::string>>(), names);
  }
}

TEST(DestinationSettings, AnythingButAnObjectGivesNoneWhichIsLeftOutOfTheRecord) {
  for (const char* value : {"null", "[]", R"(["cocina"])", R"("cocina")", "5", "true", "{}"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(destinos_of({{"destinos", Json::parse(value)}}).is_null());
    EXPECT_TRUE(normalize({{"destinos", Json::parse(value)}}).destinos.empty());
  }
  EXPECT_TRUE(destinos_of(Json::object()).is_null());
}

TEST(DestinationSettings, AtMostSixteenAreKeptCountingOnlyUsableOnes) {
  Json destinos = Json::object();
  destinos["roto"] = {{"impresora", ""}};
  for (int i = 1; i <= 18; ++i)
    destinos["d" + std::to_string(i)] = {{"impresora", "tcp://10.0.0." + std::to_string(i) + ":9100"}};
  const std::vector<Destino> kept = normalize({{"destinos", destinos}}).destinos;
  ASSERT_EQ(MAX_DESTINOS, kept.size());
  EXPECT_EQ("d1", kept.front().nombre);
  EXPECT_EQ("d16", kept.back().nombre);
  EXPECT_EQ("tcp://10.0.0.16:9100", kept.back().impresora);
}

TEST(DestinationSettings, ComeAfterTheThirteenKeysInConfigJsonWithTheirOwnIndentation) {
  Config cfg;
  cfg.origenes_permitidos = {"http://localhost:*"};
  cfg.destinos = normalize({{"destinos",
                             {{"cocina", {{"impresora", "10.0.0.5:9100"}, {"copias", 2}, {"ancho_mm", 58}}},
                              {"Barra", {{"impresora", "Caja \"Ñandú\""}}}}}})
                     .destinos;
  const std::string expected =
      "  \"origenes_permitidos\": [\n"
      "    \"http://localhost:*\"\n"
      "  ],\n"
      "  \"destinos\": {\n"
      "    \"cocina\": {\n"
      "      \"impresora\": \"10.0.0.5:9100\",\n"
      "      \"ancho_mm\": 58,\n"
      "      \"copias\": 2\n"
      "    },\n"
      "    \"Barra\": {\n"
      "      \"impresora\": \"Caja \\\"Ñandú\\\"\"\n"
      "    }\n"
      "  }\n"
      "}";
  const std::string text = config_text(cfg, false);
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(expected, text.substr(text.size() - expected.size()));
  std::string crlf;
  for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string windows = config_text(cfg, true);
  EXPECT_EQ(crlf, windows.substr(windows.size() - crlf.size()));
  // What is written reads back as itself.
  EXPECT_EQ(to_json(cfg), to_json(normalize(Json::parse(text))));

  const Json record = to_json(cfg);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(14u, keys.size());
  EXPECT_EQ("destinos", keys.back());
}

TEST(DestinationSettings, AJobToOneTakesItsOwnValuesAndTheMainSettingsForTheRest) {
  Config main = normalize({{"impresora", "POS-80"},
                           {"ancho_mm", 80},
                           {"copias", 2},
                           {"abrir_gaveta", true},
                           {"umbral", 120},
                           {"origenes_permitidos", {"https://caja.example"}}});
  main.puerto = 70000;  // a --puerto override stays as it came
  main.destinos = normalize({{"destinos",
                              {{"cocina",
                                {{"impresora", " 10.0.0.5:9100 "},
                                 {"ancho_mm", "58"},
                                 {"abrir_gaveta", false},
                                 {"modo", "Driver"}}}}}})
                      .destinos;
  ASSERT_EQ(1u, main.destinos.size());
  const Config job = destino_config(main, main.destinos[0]);
  EXPECT_EQ("10.0.0.5:9100", job.impresora);
  EXPECT_EQ(58, job.ancho_mm);
  EXPECT_EQ(384, ancho_puntos(job));
  EXPECT_FALSE(job.abrir_gaveta);
  EXPECT_EQ("escpos", job.modo);  // "Driver" is no mode: the main one
  EXPECT_EQ(2, job.copias);
  EXPECT_EQ(120, job.umbral);
  EXPECT_EQ(70000, job.puerto);
  EXPECT_EQ(main.origenes_permitidos, job.origenes_permitidos);
  EXPECT_EQ("POS-80", main.impresora);  // the main settings as they were
}

TEST(DestinationSettings, NamesAreFoundWithoutLetterCase) {
  const Config cfg =
      normalize({{"destinos", {{"Cocina", {{"impresora", "a"}}}, {"barra_2", {{"impresora", "b"}}}}}});
  struct Case {
    const char* asked;
    const char* found;  // nullptr: none
  };
  const Case cases[] = {{"Cocina", "Cocina"},   {"cocina", "Cocina"}, {" COCINA ", "Cocina"},
                        {"BARRA_2", "barra_2"}, {"cocin", nullptr},   {"cocinas", nullptr},
                        {"", nullptr},          {"barra-2", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const Destino* d = find_destino(cfg, c.asked);
    if (c.found == nullptr) {
      EXPECT_EQ(nullptr, d);
    } else {
      ASSERT_NE(nullptr, d);
      EXPECT_EQ(c.found, d->nombre);
    }
  }
  EXPECT_EQ("a", destino_named(cfg, "COCINA").impresora);
  EXPECT_THAT([&] { destino_named(cfg, " bar "); }, ThrowsMessage<PayloadError>("Destino desconocido: bar"));
  EXPECT_THAT([&] { destino_named(cfg, "ba\nr"); },
              ThrowsMessage<PayloadError>("Destino desconocido: 'ba\\nr'"));
}

TEST(DestinationSettings, WhatNormalisationChangedIsLoggedAsTheMainSettingsAre) {
  const Json record = Json::parse(R"({"destinos": {
      "cocina": {"impresora": " 10.0.0.5:9100", "ancho_mm": "58", "copias": 25, "modo": "Driver"},
      " Barra": {"impresora": "POS-80"},
      "caja 1": {"impresora": "POS-80"},
      "COCINA": {"impresora": "POS-58"},
      "vacio": {}}})");
  EXPECT_THAT(normalization_changes(record, normalize(record)),
              ElementsAre("destinos.cocina.impresora: \" 10.0.0.5:9100\" → \"10.0.0.5:9100\"",
                          "destinos.cocina.modo: \"Driver\" → (el de la configuración general)",
                          "destinos.cocina.copias: 25 → 10", "destinos: \" Barra\" → \"Barra\"",
                          "destinos: se descarta \"caja 1\" (el nombre debe tener de 1 a 32 letras sin "
                          "tilde, dígitos, - o _)",
                          "destinos: se descarta \"COCINA\" (repite el nombre \"cocina\")",
                          "destinos: se descarta \"vacio\" (le falta impresora)"));
  // The page's numbers as texts, and entries that need nothing, change nothing.
  const Json clean =
      Json::parse(R"({"destinos": {"cocina": {"impresora": "a", "ancho_mm": "58", "copias": 2}}})");
  EXPECT_TRUE(normalization_changes(clean, normalize(clean)).empty());
  const Json wrong = Json::parse(R"({"destinos": ["cocina"]})");
  EXPECT_THAT(normalization_changes(wrong, normalize(wrong)), ElementsAre("destinos: [\"cocina\"] → {}"));
}

// The live settings: POST /config's merge adds the first entries and removes the last ones.
TEST(DestinationSettings, AnUpdateAddsAndRemovesThemAndConfigJsonFollows) {
  TempDir tmp{"destinations_test_"};
  ScopedEnv data_env{"MIRTAVEN_PRINT_AGENT_DIR", tmp.path.string()};
  AgentState state(Config{});
  const Json entries = {{"cocina", {{"impresora", "10.0.0.5:9100"}, {"ancho_mm", 58}}}};
  Config saved = state.update({{"destinos", entries}});
  ASSERT_EQ(1u, saved.destinos.size());
  EXPECT_EQ(entries, to_json(state.cfg()).at("destinos"));
  EXPECT_EQ(entries, Json::parse(read_file(tmp.path / "config.json")).at("destinos"));

  // Changes that don't name it keep it.
  state.update({{"copias", 3}});
  EXPECT_EQ(1u, state.cfg().destinos.size());

  saved = state.update({{"destinos", Json::object()}});
  EXPECT_TRUE(saved.destinos.empty());
  const Json file = Json::parse(read_file(tmp.path / "config.json"));
  EXPECT_FALSE(file.contains("destinos")) << file.dump();
  EXPECT_EQ(3, file.at("copias"));
}

// ---------------------------------------------------------------------------------------------
// The real agent

constexpr const char* ALLOWED = "Origin: http://localhost:3000";
constexpr const char* DENIED = "Origin: https://otra.example";

const Bytes DRAWER_PULSE = {0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA};  // ESC @, ESC p 0 25 250
const Bytes PARTIAL_CUT = {0x1D, 0x56, 0x42, 0x00};

Json text_job(const std::string& text) { return {{"archivo", base64(text)}, {"tipo", "text/plain"}}; }

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (const auto& item : j.items()) k.push_back(item.key());
  return k;
}

void expect_refused(const HttpAnswer& a, int status, const std::string& message) {
  EXPECT_EQ(status, a.status) << a.body;
  EXPECT_EQ(Json({{"ok", false}, {"error", message}}), Json::parse(a.body)) << a.body;
}

// A ticket that arrived whole: its raster is as wide as the paper's dots and as high as its job
// says, and it ends with the cut.
void expect_whole_ticket(const Bytes& data, const Json& job, int width_dots) {
  EXPECT_EQ(job["bytes"], data.size());
  ASSERT_GE(data.size(), PARTIAL_CUT.size());
  EXPECT_TRUE(std::equal(PARTIAL_CUT.begin(), PARTIAL_CUT.end(), data.end() - 4)) << "no cut at the end";
  const auto preview = decode_raster_preview(data);
  ASSERT_TRUE(preview) << "no raster in what arrived";
  EXPECT_EQ(width_dots, preview->width);
  EXPECT_EQ(job["alto_px"], preview->height);
}

// The kitchen's network printer at 58 mm and the till's file at 80 mm: while the kitchen's
// printer takes nothing in, in the middle of a long ticket, the till's ticket is printed, and
// then the kitchen's ends. One lock for every printer would hold the till's job until the
// kitchen's printer reads again, which it does only after the till's answer.
TEST(Destinations, TheKitchenAndTheTillPrintAtTheSameTimeEachAtItsOwnWidth) {
  TcpSink kitchen(-1, 4096);
  TempDir out;
  const fs::path till = out.path / "caja" / "ticket.bin";
  AgentProcess agent;
  configure(agent, {{"impresora", "file://" + fixtures::program_path(till)},
                    {"ancho_mm", 80},
                    {"destinos", {{"cocina", {{"impresora", kitchen.destination()}, {"ancho_mm", "58"}}}}}});
  std::string comanda;
  for (int i = 0; i < 2500; ++i) comanda += "1 x menu del dia " + std::to_string(i) + "\n";
  kitchen.pause(true);
  Json kitchen_job = text_job(comanda);
  kitchen_job["impresora"] = "COCINA";  // the name in another letter case
  auto kitchen_answer =
      std::async(std::launch::async, [&] { return post_json(agent.port(), "/imprimir", kitchen_job); });
  ASSERT_TRUE(kitchen.wait_accepted(1));

  auto till_answer = std::async(std::launch::async, [&] {
    return post_json(agent.port(), "/imprimir", text_job("Mesa 4\nTotal 12,50"));
  });
  const bool till_done = till_answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool kitchen_waiting =
      kitchen_answer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  kitchen.pause(false);
  ASSERT_TRUE(till_done) << "the till's ticket waited for the kitchen's printer";
  EXPECT_TRUE(kitchen_waiting) << "the kitchen's ticket ended while its printer read nothing";

  const HttpAnswer till_http = till_answer.get();
  ASSERT_EQ(200, till_http.status) << till_http.body;
  const Json till_job = till_http.json();
  EXPECT_FALSE(till_job.contains("destino"));
  EXPECT_EQ("archivo " + fixtures::program_path(till), till_job["canal"]);
  expect_whole_ticket(read_bytes(till), till_job, 576);

  const HttpAnswer kitchen_http = kitchen_answer.get();
  ASSERT_EQ(200, kitchen_http.status) << kitchen_http.body;
  const Json job = kitchen_http.json();
  EXPECT_EQ((std::vector<std::string>{"ok", "impresora", "canal", "modo", "tipo", "paginas", "copias",
                                      "alto_px", "bytes", "ms", "fecha", "destino"}),
            keys(job));
  EXPECT_EQ("cocina", job["destino"]);
  EXPECT_EQ(kitchen.destination(), job["impresora"]);
  EXPECT_EQ("red " + kitchen.destination(), job["canal"]);
  const auto got = kitchen.wait_for(1);
  ASSERT_EQ(1u, got.size());
  expect_whole_ticket(got[0].data, job, 384);
}

// A named destination and the main printer that name one network printer in two spellings share
// its lock: their connections follow each other, each job's copies together.
TEST(Destinations, TwoJobsToOnePrinterStillNeverInterleave) {
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()},
                    {"destinos", {{"barra", {{"impresora", "tcp://" + sink.destination()}}}}}});
  constexpr std::size_t COPIES = 5;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = sink.connections().size();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto send = [&](const std::optional<std::string>& impresora, const std::string& text) {
      start.wait();
      Json job = text_job(text);
      job["copias"] = COPIES;
      if (impresora) job["impresora"] = *impresora;
      return post_json(agent.port(), "/imprimir", job);
    };
    auto main = std::async(std::launch::async, send, std::nullopt, "Caja\nTotal 3,00");
    auto bar = std::async(std::launch::async, send, std::optional<std::string>("barra"), "Barra\n2 cafes");
    go.set_value();
    const HttpAnswer one = main.get(), two = bar.get();
    ASSERT_EQ(200, one.status) << one.body;
    ASSERT_EQ(200, two.status) << two.body;
    EXPECT_EQ("barra", two.json()["destino"]);
    fixtures::expect_two_jobs_in_turn(sink, before, COPIES);
  }
}

TEST(Destinations, TheTestTicketAndTheCheckOfANamedOne) {
  TcpSink kitchen;
  TempDir out;
  const fs::path bar = out.path / "barra.bin";
  AgentProcess agent;
  configure(agent,
            {{"destinos",
              {{"cocina", {{"impresora", kitchen.destination()}, {"ancho_mm", 58}}},
               {"Barra", {{"impresora", "file://" + fixtures::program_path(bar)}, {"ancho_mm", 44}}}}}});

  const HttpAnswer test = post_json(agent.port(), "/prueba", {{"destino", " Cocina "}});
  ASSERT_EQ(200, test.status) << test.body;
  const Json job = test.json();
  EXPECT_EQ("prueba", job["tipo"]);
  EXPECT_EQ("cocina", job["destino"]);
  EXPECT_EQ("destino", keys(job).back());
  EXPECT_EQ(kitchen.destination(), job["impresora"]);
  const auto got = kitchen.wait_for(1);
  ASSERT_EQ(1u, got.size());
  expect_whole_ticket(got[0].data, job, 384);

  // The check asks the entry's destination; the name may come percent-encoded.
  const HttpAnswer ready = http(agent.port(), "GET", "/impresora/estado?destino=%62arra");
  ASSERT_EQ(200, ready.status) << ready.body;
  const Json r = ready.json();
  EXPECT_EQ(
      (std::vector<std::string>{"ok", "impresora", "canal", "lista", "alcanzable", "detalle", "destino"}),
      keys(r));
  EXPECT_EQ("file://" + fixtures::program_path(bar), r["impresora"]);
  EXPECT_EQ("Barra", r["destino"]);
  EXPECT_EQ(true, r["lista"]) << ready.body;
  // Without a name (or an empty one), the main printer's check, as before.
  for (const char* path : {"/impresora/estado", "/impresora/estado?destino="}) {
    SCOPED_TRACE(path);
    const Json main = http(agent.port(), "GET", path).json();
    EXPECT_FALSE(main.contains("destino")) << main.dump();
  }
}

TEST(Destinations, AnUnknownNameIsRefusedWhereANameIsAskedFor) {
  TcpSink sink;
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()},
                    {"destinos", {{"cocina", {{"impresora", sink.destination()}}}}}});
  expect_refused(post_json(agent.port(), "/prueba", {{"destino", "bar"}}), 400, "Destino desconocido: bar");
  expect_refused(http(agent.port(), "GET", "/impresora/estado?destino=bar"), 400, "Destino desconocido: bar");
  expect_refused(post_json(agent.port(), "/prueba", {{"destino", 5}}), 400,
                 "El campo 'destino' debe ser texto");
  // For a print or the drawer, `impresora` that is no entry still names an installed printer.
  const std::string not_installed = "Impresora no reconocida: 'bar'; configúrala desde la página del agente";
  Json job = text_job("hola");
  job["impresora"] = "bar";
  expect_refused(post_json(agent.port(), "/imprimir", job), 400, not_installed);
  expect_refused(post_json(agent.port(), "/gaveta", {{"impresora", "bar"}}), 400, not_installed);
  // Nothing reached the printer.
  EXPECT_EQ(0, sink.accepted());
}

TEST(Destinations, TheDrawerGetsItsPulseAloneAndIsListedInTheHistory) {
  TcpSink sink;
  TempDir out;
  const fs::path till = out.path / "caja.bin";
  AgentProcess agent;
  configure(agent, {{"impresora", sink.destination()},
                    {"abrir_gaveta", false},
                    {"cortar", true},
                    {"destinos", {{"caja", {{"impresora", "file://" + fixtures::program_path(till)}}}}}});

  // No body, an empty object, and an allowed billing site: the settings' printer.
  const HttpAnswer bare = http(agent.port(), "POST", "/gaveta", "", {}, false);
  ASSERT_EQ(200, bare.status) << bare.body;
  const std::string expected = dump_spaced(Json({{"ok", true},
                                                 {"impresora", sink.destination()},
                                                 {"canal", "red " + sink.destination()},
                                                 {"bytes", 7}}));
  EXPECT_EQ(expected, bare.body);
  const HttpAnswer empty = post_json(agent.port(), "/gaveta", Json::object());
  EXPECT_EQ(expected, empty.body);
  const HttpAnswer site = http(agent.port(), "POST", "/gaveta", "{}", {ALLOWED});
  EXPECT_EQ(expected, site.body);
  EXPECT_NE(std::string::npos, site.raw.find("Access-Control-Allow-Origin: http://localhost:3000"))
      << site.raw;
  EXPECT_EQ(403, http(agent.port(), "POST", "/gaveta", "{}", {DENIED}).status);
  const auto got = sink.wait_for(3);
  ASSERT_EQ(3u, got.size());
  for (const auto& c : got) EXPECT_EQ(DRAWER_PULSE, c.data);

  // A named destination, in any letter case.
  const HttpAnswer named = post_json(agent.port(), "/gaveta", {{"impresora", "CAJA"}});
  ASSERT_EQ(200, named.status) << named.body;
  EXPECT_EQ(dump_spaced(Json({{"ok", true},
                              {"impresora", "file://" + fixtures::program_path(till)},
                              {"canal", "archivo " + fixtures::program_path(till)},
                              {"bytes", 7},
                              {"destino", "caja"}})),
            named.body);
  EXPECT_EQ(DRAWER_PULSE, read_bytes(till));

  // Listed with the jobs, newest first (the refused site too, as for a print), but no ticket: the
  // status has no last job.
  const Json jobs = http(agent.port(), "GET", "/trabajos").json()["trabajos"];
  ASSERT_EQ(5u, jobs.size()) << jobs.dump();
  EXPECT_EQ("caja", jobs[0]["destino"]);
  EXPECT_EQ(Json({{"ok", false},
                  {"fecha", jobs[1]["fecha"]},
                  {"tipo", nullptr},
                  {"status", 403},
                  {"error", "Origen no autorizado: https://otra.example"},
                  {"n", 4}}),
            jobs[1]);
  for (std::size_t i : {0, 2, 3, 4}) {
    SCOPED_TRACE(jobs[i].dump());
    // Numbered in the order they came; a drawer pulse is no ticket to keep.
    EXPECT_EQ(5 - static_cast<int>(i), jobs[i]["n"]);
    EXPECT_FALSE(jobs[i].contains("ticket_guardado"));
    EXPECT_EQ(true, jobs[i]["ok"]);
    EXPECT_EQ("gaveta", jobs[i]["tipo"]);
    EXPECT_EQ(7, jobs[i]["bytes"]);
    EXPECT_EQ(0, jobs[i]["paginas"]);
    EXPECT_EQ(i == 0 ? "file://" + fixtures::program_path(till) : sink.destination(), jobs[i]["impresora"]);
  }
  EXPECT_TRUE(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"].is_null());
  EXPECT_NE(std::string::npos, agent.log_text().find("INFO    agent.jobs: Gaveta abierta en " +
                                                     sink.destination() + " vía red " + sink.destination()));
}

TEST(Destinations, TheDrawerIsRefusedInDriverMode) {
  TcpSink sink;
  AgentProcess agent;
  const std::string message = "La gaveta solo se abre con una impresora en modo ESC/POS";
  configure(agent, {{"impresora", sink.destination()},
                    {"modo", "driver"},
                    {"destinos",
                     {{"caja", {{"impresora", sink.destination()}, {"modo", "escpos"}}},
                      {"cocina", {{"impresora", sink.destination()}}}}}});
  expect_refused(post_json(agent.port(), "/gaveta", Json::object()), 400, message);
  expect_refused(post_json(agent.port(), "/gaveta", {{"impresora", "cocina"}}), 400,
                 message);  // the main mode
  EXPECT_EQ(0, sink.accepted());
  // An entry in ESC/POS mode opens all the same.
  const HttpAnswer caja = post_json(agent.port(), "/gaveta", {{"impresora", "caja"}});
  ASSERT_EQ(200, caja.status) << caja.body;
  EXPECT_EQ(DRAWER_PULSE, sink.wait_for(1).at(0).data);

  // The refusals are listed as failed drawer openings.
  const Json jobs = http(agent.port(), "GET", "/trabajos").json()["trabajos"];
  ASSERT_EQ(3u, jobs.size()) << jobs.dump();
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(false, jobs[i]["ok"]);
    EXPECT_EQ("gaveta", jobs[i]["tipo"]);
    EXPECT_EQ(400, jobs[i]["status"]);
    EXPECT_EQ(message, jobs[i]["error"]);
  }
}

TEST(Destinations, TheSettingIsReadAndWrittenByTheAgentsOwnPageOnly) {
  AgentProcess agent;
  const Json saved = configure(agent, {{"destinos",
                                        {{"cocina", {{"impresora", " 10.0.0.5:9100 "}, {"copias", 25}}},
                                         {"caja 1", {{"impresora", "POS-80"}}}}}})["config"];
  const Json expected = {{"cocina", {{"impresora", "10.0.0.5:9100"}, {"copias", 10}}}};
  EXPECT_EQ(expected, saved["destinos"]);
  EXPECT_EQ("destinos", keys(saved).back());
  EXPECT_EQ(expected, http(agent.port(), "GET", "/config").json()["config"]["destinos"]);
  EXPECT_EQ(expected, Json::parse(read_file(agent.dir() / "config.json"))["destinos"]);
  const std::string log = agent.log_text();
  EXPECT_NE(std::string::npos, log.find("INFO    agent.config: destinos.cocina.copias: 25 → 10")) << log;
  EXPECT_NE(std::string::npos, log.find("INFO    agent.config: destinos: se descarta \"caja 1\"")) << log;

  // A billing site may neither read nor change them.
  EXPECT_EQ(403, http(agent.port(), "GET", "/config", "", {ALLOWED}).status);
  EXPECT_EQ(403, http(agent.port(), "POST", "/config", R"({"destinos": {}})", {ALLOWED}).status);
  EXPECT_EQ(expected, http(agent.port(), "GET", "/config").json()["config"]["destinos"]);
  // Saved empty, they are gone from the answers and the file.
  EXPECT_FALSE(configure(agent, {{"destinos", Json::object()}})["config"].contains("destinos"));
  EXPECT_FALSE(Json::parse(read_file(agent.dir() / "config.json")).contains("destinos"));
}

}  // namespace
}  // namespace agent
