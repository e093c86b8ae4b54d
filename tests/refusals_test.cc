// The web sites the agent refused: the memory of the last twenty with its counts and its notices
// paced by a clock the tests move by hand, GET /rechazos of the real executable after refused
// preflights and requests, and the tray's notice of a site refused for the first time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/base/json.h"
#include "agent/jobs/refusals.h"
#include "agent/http/server.h"
#include "agent/settings/config.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"
#include "tests/tray_harness.h"

namespace agent {
namespace {

using fixtures::AgentProcess;
using fixtures::http;
using fixtures::HttpAnswer;
using fixtures::post_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;
using namespace test;

// Time as the test sets it, and local times "T1", "T2", … one for each refusal noted.
struct HandClock {
  std::chrono::steady_clock::time_point now{};
  int stamps = 0;
  RefusalClock clock() {
    return {[this] { return now; }, [this] { return "T" + std::to_string(++stamps); }};
  }
};

std::vector<std::string> origins_of(const std::vector<Refusal>& kept) {
  std::vector<std::string> out;
  for (const Refusal& r : kept) out.push_back(r.origen);
  return out;
}

std::string site(int i) { return "https://sitio" + std::to_string(i) + ".example"; }

// ---------------------------------------------------------------------------------------------
// The memory

TEST(Refusals, KeepsTheTwentyMostRecentlyRefusedNewestFirstWithTheirCounts) {
  HandClock hand;
  RefusedOrigins memory(hand.clock());
  EXPECT_THAT(memory.newest_first(), IsEmpty());
  for (int i = 0; i < 25; ++i) memory.record(site(i), "/r" + std::to_string(i));

  std::vector<Refusal> kept = memory.newest_first();
  ASSERT_EQ(REFUSALS_KEPT, kept.size());
  std::vector<std::string> expected;
  for (int i = 24; i >= 5; --i) expected.push_back(site(i));
  EXPECT_EQ(expected, origins_of(kept));
  for (const Refusal& r : kept) {
    SCOPED_TRACE(r.origen);
    const std::string i = r.origen.substr(13, r.origen.find('.') - 13);
    EXPECT_EQ("/r" + i, r.ruta);
    EXPECT_EQ(1, r.veces);
    EXPECT_EQ("T" + std::to_string(std::stoi(i) + 1), r.primera);
    EXPECT_EQ(r.primera, r.ultima);
  }

  // Refused again: to the front, counted, with its first time kept and its last route and time.
  memory.record(site(10), "/otra");
  memory.record(site(10), "/imprimir");
  kept = memory.newest_first();
  ASSERT_EQ(REFUSALS_KEPT, kept.size());
  EXPECT_EQ(site(10), kept[0].origen);
  EXPECT_EQ("/imprimir", kept[0].ruta);
  EXPECT_EQ(3, kept[0].veces);
  EXPECT_EQ("T11", kept[0].primera);
  EXPECT_EQ("T27", kept[0].ultima);
  EXPECT_EQ(site(24), kept[1].origen);
  EXPECT_EQ(site(5), kept.back().origen);

  // One that had fallen out starts again from one, and the least recently refused falls out.
  memory.record(site(0), "/estado");
  kept = memory.newest_first();
  ASSERT_EQ(REFUSALS_KEPT, kept.size());
  EXPECT_EQ(site(0), kept[0].origen);
  EXPECT_EQ(1, kept[0].veces);
  EXPECT_EQ("T28", kept[0].primera);
  EXPECT_EQ(site(10), kept[1].origen);
  EXPECT_EQ(site(6), kept.back().origen);
  EXPECT_THAT(origins_of(kept), Not(::testing::Contains(site(5))));
}

TEST(Refusals, NoticesEachOriginOnceAndAtMostOneAMinute) {
  HandClock hand;
  RefusedOrigins memory(hand.clock());
  std::vector<std::string> notices;
  memory.set_listener([&](const std::string& text) { notices.push_back(text); });
  struct Step {
    std::chrono::milliseconds at;
    const char* origin;
    const char* noticed;  // nullptr: no notice
  };
  const std::vector<Step> steps = {
      {0ms, "https://a.example", "https://a.example"},
      {10s, "https://b.example", nullptr},    // within the minute of the first
      {30s, "https://a.example", nullptr},    // noticed already
      {59999ms, "https://c.example", nullptr},
      {60s, "https://b.example", "https://b.example"},  // a minute on: b, which had to wait
      {61s, "https://d.example", nullptr},
      {90s, "https://b.example", nullptr},
      {120s, "https://d.example", "https://d.example"},
      {125s, "https://c.example", nullptr},
      {180s, "https://c.example", "https://c.example"},
      {600s, "https://a.example", nullptr},  // once per origin in a run, however long after
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.origin) + " at " + std::to_string(s.at.count()) + " ms");
    hand.now = std::chrono::steady_clock::time_point{} + s.at;
    const std::size_t before = notices.size();
    memory.record(s.origin, "/imprimir");
    if (s.noticed) {
      ASSERT_EQ(before + 1, notices.size());
      EXPECT_EQ(std::string("Un sitio no autorizado intentó imprimir: ") + s.noticed, notices.back());
    } else {
      EXPECT_EQ(before, notices.size());
    }
  }
  EXPECT_EQ(4u, notices.size());
}

TEST(Refusals, NoNoticeIsSpentWhileNobodyListens) {
  HandClock hand;
  RefusedOrigins memory(hand.clock());
  std::vector<std::string> notices;
  memory.record("https://a.example", "/imprimir");  // no tray yet
  memory.set_listener([&](const std::string& text) { notices.push_back(text); });
  memory.record("https://a.example", "/imprimir");
  EXPECT_THAT(notices, ElementsAre("Un sitio no autorizado intentó imprimir: https://a.example"));

  memory.set_listener(nullptr);  // the tray has gone
  hand.now += 5min;
  memory.record("https://b.example", "/estado");
  EXPECT_EQ(1u, notices.size());
  memory.set_listener([&](const std::string& text) { notices.push_back(text); });
  memory.record("https://b.example", "/estado");
  EXPECT_THAT(notices, ElementsAre("Un sitio no autorizado intentó imprimir: https://a.example",
                                   "Un sitio no autorizado intentó imprimir: https://b.example"));
  EXPECT_EQ(2, memory.newest_first().at(0).veces);
}

TEST(Refusals, MemoryTakesRefusalsFromManyThreadsAtOnce) {
  RefusedOrigins memory;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&memory, t] {
      for (int i = 0; i < 500; ++i) memory.record(site(t), "/imprimir");
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<Refusal> kept = memory.newest_first();
  ASSERT_EQ(8u, kept.size());
  for (const Refusal& r : kept) EXPECT_EQ(500, r.veces) << r.origen;
}

TEST(Refusals, RecordIsWrittenWithItsMembersInOrder) {
  const Refusal r{"https://a.example", "/imprimir", 3, "2026-03-01T14:05:09", "2026-03-01T14:07:00"};
  EXPECT_EQ(R"({"origen": "https://a.example", "ruta": "/imprimir", "veces": 3, )"
            R"("primera": "2026-03-01T14:05:09", "ultima": "2026-03-01T14:07:00"})",
            dump_spaced(to_json(r)));
}

// ---------------------------------------------------------------------------------------------
// GET /rechazos of the real executable

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> k;
  for (const auto& item : j.items()) k.push_back(item.key());
  return k;
}

HttpAnswer with_origin(const AgentProcess& agent, const std::string& method, const std::string& path,
                       const std::string& origin) {
  std::vector<std::string> headers = {"Origin: " + origin};
  if (method == "OPTIONS") headers.push_back("Access-Control-Request-Method: POST");
  return http(agent.port(), method, path, method == "POST" ? "{}" : "", headers);
}

std::string log_once_it_has(const AgentProcess& agent, const std::string& line) {
  std::string log = agent.log_text();
  for (int i = 0; i < 500 && log.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = agent.log_text();
  }
  return log;
}

const std::regex LOCAL_TIME("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}");

TEST(Refusals, RefusedPreflightsAndRequestsAreListedWithTheirCounts) {
  AgentProcess agent;
  const std::string malo = "https://malo.example", otro = "https://otro.example";
  const std::string permitido = "http://localhost:3000";
  for (int i = 0; i < 2; ++i) {
    const HttpAnswer pre = with_origin(agent, "OPTIONS", "/imprimir", malo);
    EXPECT_EQ(403, pre.status);
    EXPECT_EQ("", pre.body);
    EXPECT_THAT(pre.raw, Not(HasSubstr("Access-Control")));
  }
  EXPECT_EQ(403, with_origin(agent, "GET", "/estado?factura=7", "HTTPS://OTRO.example/").status);
  // An allowed site on a route of the page's own is refused too, but it is no unknown site.
  EXPECT_EQ(403, with_origin(agent, "POST", "/config", permitido).status);
  EXPECT_EQ(200, with_origin(agent, "GET", "/estado", permitido).status);

  const HttpAnswer a = http(agent.port(), "GET", "/rechazos");
  ASSERT_EQ(200, a.status) << a.body;
  EXPECT_THAT(a.raw, HasSubstr("Cache-Control: no-store"));
  const Json body = a.json();
  EXPECT_EQ((std::vector<std::string>{"ok", "rechazos"}), keys(body));
  EXPECT_EQ(true, body["ok"]);
  const Json& list = body["rechazos"];
  ASSERT_EQ(2u, list.size()) << a.body;
  for (const Json& r : list) {
    EXPECT_EQ((std::vector<std::string>{"origen", "ruta", "veces", "primera", "ultima", "permitido"}), keys(r));
    EXPECT_TRUE(std::regex_match(r["primera"].get<std::string>(), LOCAL_TIME)) << r.dump();
    EXPECT_TRUE(std::regex_match(r["ultima"].get<std::string>(), LOCAL_TIME)) << r.dump();
    EXPECT_LE(r["primera"].get<std::string>(), r["ultima"].get<std::string>());
    EXPECT_EQ(false, r["permitido"]);
  }
  EXPECT_EQ(otro, list[0]["origen"]);
  EXPECT_EQ("/estado", list[0]["ruta"]);
  EXPECT_EQ(1, list[0]["veces"]);
  EXPECT_EQ(malo, list[1]["origen"]);
  EXPECT_EQ("/imprimir", list[1]["ruta"]);
  EXPECT_EQ(2, list[1]["veces"]);

  // The refused request is logged; the refused preflights are not.
  const std::string log = log_once_it_has(agent, "WARNING agent.server: Origen rechazado en /estado: " + otro);
  EXPECT_THAT(log, HasSubstr("WARNING agent.server: Origen rechazado en /estado: " + otro));
  EXPECT_THAT(log, Not(HasSubstr("Origen rechazado en /imprimir")));
  EXPECT_THAT(log, Not(HasSubstr(malo)));
}

TEST(Refusals, OnlyTheAgentsOwnPageReadsThemAndAnAllowedSiteIsShownAsSuch) {
  AgentProcess agent;
  const std::string malo = "https://malo.example";
  ASSERT_EQ(403, with_origin(agent, "OPTIONS", "/imprimir", malo).status);

  const HttpAnswer allowed = with_origin(agent, "GET", "/rechazos", "http://localhost:3000");
  EXPECT_EQ(403, allowed.status);
  EXPECT_EQ(R"({"ok": false, "error": "Origen no autorizado"})", allowed.body);
  EXPECT_THAT(allowed.raw, HasSubstr("Access-Control-Allow-Origin: http://localhost:3000"));
  const std::string self = "http://127.0.0.1:" + std::to_string(agent.port());
  const HttpAnswer own = with_origin(agent, "GET", "/rechazos", self);
  ASSERT_EQ(200, own.status) << own.body;
  EXPECT_THAT(own.raw, HasSubstr("Access-Control-Allow-Origin: " + self));
  // A refused site asking for the list is one more refusal.
  EXPECT_EQ(403, with_origin(agent, "GET", "/rechazos", "https://curioso.example").status);
  Json list = http(agent.port(), "GET", "/rechazos").json()["rechazos"];
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("https://curioso.example", list[0]["origen"]);
  EXPECT_EQ("/rechazos", list[0]["ruta"]);

  // Added to the allowed sites, as "Permitir" on the page does: admitted from then on, and shown
  // as allowed with its count as it was.
  std::vector<std::string> sites = http(agent.port(), "GET", "/config").json()["config"]["origenes_permitidos"];
  sites.push_back(malo);
  ASSERT_EQ(200, post_json(agent.port(), "/config", {{"origenes_permitidos", sites}}).status);
  EXPECT_EQ(204, with_origin(agent, "OPTIONS", "/imprimir", malo).status);
  list = http(agent.port(), "GET", "/rechazos").json()["rechazos"];
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(malo, list[1]["origen"]);
  EXPECT_EQ(1, list[1]["veces"]);
  EXPECT_EQ(true, list[1]["permitido"]);
  EXPECT_EQ(false, list[0]["permitido"]);
}

// ---------------------------------------------------------------------------------------------
// The tray's notice

TEST(Refusals, TrayNoticesTheFirstRefusalOfASiteInTheRun) {
  TempDir dir;
  ScopedEnv data_env("MIRTAVEN_PRINT_AGENT_DIR", dir.path.string());
  Config cfg;
  cfg.impresora = "file://" + (dir.path / "ticket.bin").string();
  auto state = std::make_shared<AgentState>(cfg);
  const int port = free_port();
  auto servers = create_servers(state, port);
  auto threads = serve_in_background(servers);
  {
    TrayHarness tray(state, port, [] {});
    const std::string malo = "https://malo.example";
    const std::vector<std::string> denied = {"Origin: " + malo, "Access-Control-Request-Method: POST"};
    EXPECT_EQ(403, http(port, "OPTIONS", "/imprimir", "", denied).status);
    EXPECT_EQ(403, http(port, "OPTIONS", "/imprimir", "", denied).status);
    EXPECT_EQ(403, http(port, "GET", "/estado", "", {"Origin: " + malo}).status);
    ASSERT_TRUE(tray.wait_until([&] { return !tray.notifications().empty(); }, 60s));
    // A notice of the later refusals would come before the test ticket's, which is handed on after them.
    tray.trigger("Imprimir ticket de prueba");
    ASSERT_TRUE(tray.wait_until([&] { return tray.notifications().size() >= 2; }, 60s));
    EXPECT_THAT(tray.notifications(), ElementsAre("Un sitio no autorizado intentó imprimir: " + malo,
                                                  "Ticket de prueba enviado a " + cfg.impresora));
  }
  // With the tray gone, a refusal is still noted and notices nobody.
  EXPECT_EQ(403, http(port, "GET", "/estado", "", {"Origin: https://otro.example"}).status);
  EXPECT_EQ("https://otro.example", state->refusals().newest_first().at(0).origen);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i]->stop();
    EXPECT_EQ(std::future_status::ready, threads[i].done.wait_for(10s));
  }
}

}  // namespace
}  // namespace agent
