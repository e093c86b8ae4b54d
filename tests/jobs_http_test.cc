// Retry-safe requests, printer readiness and the job history, through the real executable.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/base/json.h"
#include "tests/job_fixtures.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using fixtures::AgentProcess;
using fixtures::base64;
using fixtures::http;
using fixtures::HttpAnswer;
using fixtures::post_json;
using fixtures::TcpSink;
using ::testing::HasSubstr;
using namespace test;

constexpr const char* ALLOWED = "Origin: http://localhost:3000";
constexpr const char* DENIED = "Origin: https://otra.example";

Json text_job(const std::string& text, const std::optional<Json>& id = std::nullopt) {
  Json j = {{"archivo", base64(text)}, {"tipo", "text/plain"}};
  if (id) j["id"] = *id;
  return j;
}

HttpAnswer post_from(int port, const std::string& path, const Json& body, const char* origin) {
  return http(port, "POST", path, body.dump(), {origin});
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(JobsHttp, ARepeatedIdPrintsOnceAndGetsTheFirstAnswer) {
  TcpSink sink;
  AgentProcess agent;
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  const HttpAnswer first = post_json(agent.port(), "/imprimir", text_job("Factura A-1", "A-0001"));
  ASSERT_EQ(first.status, 200) << first.body;
  const HttpAnswer again = post_json(agent.port(), "/print", text_job("Factura A-1", "A-0001"));
  ASSERT_EQ(again.status, 200) << again.body;
  // The first answer's members, in their order, then the mark of a repeat.
  Json repeated = first.json();
  EXPECT_FALSE(repeated.contains("repetido"));
  repeated["repetido"] = true;
  EXPECT_EQ(again.body, dump_spaced(repeated));
  // Without an id, or with another, every request prints.
  ASSERT_EQ(post_json(agent.port(), "/imprimir", text_job("Factura A-1")).status, 200);
  ASSERT_EQ(post_json(agent.port(), "/imprimir", text_job("Factura A-1")).status, 200);
  ASSERT_EQ(post_json(agent.port(), "/imprimir", text_job("Factura A-2", "A-0002")).status, 200);
  sink.wait_for(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink.connections().size(), 4u);
  const std::string log = agent.log_text();
  EXPECT_EQ(count_of(log, "INFO    agent.jobs: Pedido repetido con id 'A-0001': ya se imprimió (" +
                              first.json()["fecha"].get<std::string>() + "); no se imprime de nuevo"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "Impreso text"), 4u);
}

TEST(JobsHttp, ConcurrentRepeatsWaitForTheFirstAndAFailedJobIsTriedAgain) {
  TcpSink sink;
  AgentProcess agent;
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  sink.pause(true);  // the first ticket stays in the middle of its sending
  std::vector<std::future<HttpAnswer>> posts;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "Línea " + std::to_string(i) + " del ticket largo\n";
  for (int i = 0; i < 4; ++i) {
    posts.push_back(std::async(std::launch::async, [&] { return post_json(agent.port(), "/imprimir", text_job(big, "B-1")); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  sink.pause(false);
  std::vector<Json> answers;
  for (auto& p : posts) {
    const HttpAnswer a = p.get();
    ASSERT_EQ(a.status, 200) << a.body;
    answers.push_back(a.json());
  }
  // One of them printed; the others waited for it and got its answer, marked as a repeat.
  std::size_t firsts = 0;
  Json printed;
  for (Json a : answers) {
    if (!a.contains("repetido")) {
      ++firsts;
      printed = a;
    }
  }
  ASSERT_EQ(firsts, 1u);
  for (Json a : answers) {
    if (!a.contains("repetido")) continue;
    EXPECT_EQ(a["repetido"], true);
    a.erase("repetido");
    EXPECT_EQ(a, printed);
  }
  sink.wait_for(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.connections().size(), 1u);

  // A printer that is not there: the job fails, is not remembered, and its retry prints.
  const int closed = free_port();
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", "127.0.0.1:" + std::to_string(closed)}}).status, 200);
  EXPECT_EQ(post_json(agent.port(), "/imprimir", text_job("C", "C-1")).status, 502);
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  EXPECT_EQ(post_json(agent.port(), "/imprimir", text_job("C", "C-1")).status, 200);
  sink.wait_for(2);

  // Any other id is refused before anything is read.
  for (const Json& bad : {Json(""), Json(std::string(101, '7')), Json(7), Json::array()}) {
    const HttpAnswer a = post_json(agent.port(), "/imprimir", text_job("D", bad));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json()["error"], "El campo 'id' debe ser un texto de 1 a 100 caracteres");
  }
}

TEST(JobsHttp, PrinterReadinessIsOpenAsTheStatusIsAndSaysWhatAJobWouldMeet) {
  TcpSink sink;  // takes bytes, never answers a status question
  // No CUPS to ask, so no printer at all until one is configured.
  AgentProcess agent(std::vector<std::pair<std::string, std::string>>{{"CUPS_SERVER", "/nonexistent/cups.sock"}});
  // No printer at all: the words of the print error.
  const HttpAnswer none = http(agent.port(), "GET", "/impresora/estado");
  ASSERT_EQ(none.status, 200);
  const HttpAnswer prueba = http(agent.port(), "POST", "/prueba");
  ASSERT_EQ(prueba.status, 502);
  EXPECT_EQ(none.json(), Json({{"ok", true}, {"impresora", nullptr}, {"canal", nullptr}, {"lista", false},
                               {"alcanzable", false}, {"detalle", prueba.json()["error"]}}));

  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  const HttpAnswer ready = http(agent.port(), "GET", "/impresora/estado", "", {ALLOWED});
  ASSERT_EQ(ready.status, 200);
  EXPECT_EQ(ready.json(), Json({{"ok", true}, {"impresora", sink.destination()}, {"canal", "red " + sink.destination()},
                                {"lista", true}, {"alcanzable", true}, {"detalle", "conectada, sin estado"}}));
  EXPECT_EQ(http(agent.port(), "GET", "/impresora/estado", "", {DENIED}).status, 403);

  // While a job is sending, the check does not connect: it answers within its 2 s what it found.
  sink.pause(true);
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "Línea " + std::to_string(i) + "\n";
  const int before_job = sink.accepted();
  auto job = std::async(std::launch::async, [&] { return post_json(agent.port(), "/imprimir", text_job(big)); });
  ASSERT_TRUE(sink.wait_accepted(before_job + 1));  // the job is sending
  const int connections = sink.accepted();
  const auto asked = std::chrono::steady_clock::now();
  const HttpAnswer busy = http(agent.port(), "GET", "/impresora/estado");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(busy.json(), ready.json());
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(sink.accepted(), connections);
  sink.pause(false);
  EXPECT_EQ(job.get().status, 200);
}

TEST(JobsHttp, TheHistoryListsPrintedRefusedAndFailedJobsForTheAgentsOwnPage) {
  TcpSink sink;
  AgentProcess agent;
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  ASSERT_EQ(post_json(agent.port(), "/imprimir", text_job("hola")).status, 200);
  EXPECT_EQ(post_json(agent.port(), "/imprimir", {{"archivo", "@@@"}}).status, 400);
  EXPECT_EQ(post_from(agent.port(), "/imprimir", text_job("de otro sitio"), DENIED).status, 403);
  // The repeat of a printed id is no new job.
  const HttpAnswer e1 = post_json(agent.port(), "/imprimir", text_job("x", "E-1"));
  ASSERT_EQ(e1.status, 200);
  ASSERT_EQ(post_json(agent.port(), "/imprimir", text_job("x", "E-1")).status, 200);
  // A refused request with an id.
  Json bad = text_job("y", "F-1");
  bad["tipo"] = 5;
  EXPECT_EQ(post_json(agent.port(), "/imprimir", bad).status, 400);

  EXPECT_EQ(http(agent.port(), "GET", "/trabajos", "", {ALLOWED}).status, 403);
  const HttpAnswer list = http(agent.port(), "GET", "/trabajos");
  ASSERT_EQ(list.status, 200);
  const Json jobs = list.json()["trabajos"];
  ASSERT_EQ(jobs.size(), 5u) << jobs.dump();
  // The request's id after every other member, failed or printed.
  EXPECT_EQ(jobs[0], Json({{"ok", false}, {"fecha", jobs[0]["fecha"]}, {"tipo", nullptr}, {"status", 400},
                           {"error", "El campo 'tipo' debe ser texto"}, {"id", "F-1"}, {"n", 5}}));
  // Then the entry's number and, for a printed ticket, how it is kept.
  Json printed_e1 = e1.json();
  printed_e1["id"] = "E-1";
  printed_e1["n"] = 4;
  printed_e1["ticket_guardado"] = "escpos";
  EXPECT_EQ(dump_spaced(jobs[1]), dump_spaced(printed_e1));
  EXPECT_EQ(jobs[2]["ok"], false);
  EXPECT_EQ(jobs[2]["status"], 403);
  EXPECT_EQ(jobs[2]["tipo"], nullptr);
  EXPECT_EQ(jobs[2]["error"], "Origen no autorizado: https://otra.example");
  EXPECT_EQ(jobs[3]["status"], 400);
  EXPECT_EQ(jobs[3]["tipo"], nullptr);
  EXPECT_THAT(jobs[3]["error"].get<std::string>(), HasSubstr("base64"));
  EXPECT_FALSE(jobs[3].contains("id"));
  EXPECT_EQ(jobs[4]["tipo"], "text");
  EXPECT_EQ(jobs[4]["impresora"], sink.destination());
  EXPECT_FALSE(jobs[4].contains("id"));
  // The status's last job is the newest printed one, as its request was answered (a JobResult).
  EXPECT_EQ(http(agent.port(), "GET", "/estado").json()["ultimo_trabajo"], e1.json());

  // The same jobs in the data folder, oldest first, and again after a restart.
  const std::string file = read_file(agent.dir() / "jobs.jsonl");
  std::vector<Json> lines;
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = file.find('\n', at);
    lines.push_back(Json::parse(file.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], jobs[4]);
  EXPECT_EQ(lines[4], jobs[0]);
  EXPECT_EQ(lines[3], jobs[1]);
  const std::filesystem::path data = agent.dir();
  EXPECT_EQ(agent.stop(), 0);
  AgentProcess again(AgentProcess::Options{{}, data, std::nullopt});
  EXPECT_EQ(http(again.port(), "GET", "/trabajos").json()["trabajos"], jobs);
  // After the restart the last job is still the newest one that printed, not the refusal after it.
  EXPECT_EQ(http(again.port(), "GET", "/estado").json()["ultimo_trabajo"], e1.json());
  // A job of the new run takes its place.
  ASSERT_EQ(post_json(again.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  const HttpAnswer next = post_json(again.port(), "/imprimir", text_job("z"));
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(http(again.port(), "GET", "/estado").json()["ultimo_trabajo"], next.json());
}

TEST(JobsHttp, TheSystemsFaultsAreToldInSpanishWhateverTheLanguage) {
  // A till in Spanish and one in the C locale: the same Spanish words for the fault, after the
  // fixed parts as always.
  const int closed = free_port();
  std::vector<std::vector<std::uint8_t>> tickets;
  for (const std::string locale : {"es_ES.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    AgentProcess agent(std::vector<std::pair<std::string, std::string>>{{"LC_ALL", locale}, {"LANG", locale}});
    ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", "127.0.0.1:" + std::to_string(closed)}}).status, 200);
    const HttpAnswer a = post_json(agent.port(), "/imprimir", text_job("hola"));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.json()["error"], "No se pudo conectar con 127.0.0.1:" + std::to_string(closed) +
                                     ": conexión rechazada (nada escucha en ese puerto)");
    const Json ready = http(agent.port(), "GET", "/impresora/estado").json();
    EXPECT_EQ(ready["detalle"], a.json()["error"]);
    // Nothing else depends on the language: the same request prints the same bytes.
    const std::filesystem::path out = agent.dir() / "t.bin";
    ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", "file://" + out.string()}}).status, 200);
    ASSERT_EQ(post_json(agent.port(), "/imprimir", {{"archivo", base64(render_fixtures::receipt_pdf())}}).status, 200);
    tickets.push_back(read_bytes(out));
  }
  EXPECT_EQ(tickets[0], tickets[1]);
}

}  // namespace
}  // namespace agent
