// GET /pedidos/{id}: a billing page that lost the answer of a print request asks what became of
// it, through the real executable.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/json.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using fixtures::AgentProcess;
using fixtures::base64;
using fixtures::http;
using fixtures::HttpAnswer;
using fixtures::post_json;
using fixtures::TcpSink;
using namespace test;

constexpr const char* ALLOWED = "Origin: http://localhost:3000";
constexpr const char* DENIED = "Origin: https://otra.example";

Json text_job(const std::string& text, const std::string& id) {
  return {{"archivo", base64(text)}, {"tipo", "text/plain"}, {"id", id}};
}

std::string unknown(const std::string& id) {
  return dump_spaced(Json{{"ok", false}, {"error", "Trabajo desconocido: " + id}});
}

std::size_t jobs_listed(int port) { return http(port, "GET", "/trabajos").json()["trabajos"].size(); }

struct IdCase {
  std::string id;
  std::string in_path;  // as a billing page writes it with encodeURIComponent, or by hand
};

TEST(Pedidos, APrintedJobIsAnsweredAsARepeatWithoutPrintingAgainAlsoAfterARestart) {
  const std::vector<IdCase> cases = {
      {"F-0001", "F-0001"},
      {"Factura 0001/ñ", "Factura%200001%2F%C3%B1"},
      {"a+b", "a+b"},         // "+" is no space in a path
      {"ü", "%c3%bc"},        // lower-case escapes
      {"F-0002", "F-0002/"},  // trailing "/" as on every route
  };
  TcpSink sink;
  std::vector<std::string> answers;
  AgentProcess agent;
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    const HttpAnswer before = http(agent.port(), "GET", "/pedidos/" + c.in_path, "", {ALLOWED});
    EXPECT_EQ(before.status, 404);
    EXPECT_EQ(before.body, unknown(c.id));
    const HttpAnswer printed = post_json(agent.port(), "/imprimir", text_job("Ticket " + c.id, c.id));
    ASSERT_EQ(printed.status, 200) << printed.body;
    Json repeated = printed.json();
    repeated["repetido"] = true;
    answers.push_back(dump_spaced(repeated));
    // For the billing sites, with the CORS headers their page needs to read it.
    const HttpAnswer found = http(agent.port(), "GET", "/pedidos/" + c.in_path, "", {ALLOWED});
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, answers.back());
    EXPECT_EQ(found.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(http(agent.port(), "GET", "/pedidos/" + c.in_path).body, answers.back());
    EXPECT_EQ(http(agent.port(), "GET", "/pedidos/" + c.in_path, "", {DENIED}).status, 403);
  }
  // Asking printed nothing: one job per id in the history, which a print enters before it answers.
  EXPECT_EQ(jobs_listed(agent.port()), cases.size());
  EXPECT_EQ(agent.stop(), 0);
  // The recent ids are gone with the process; the history in the data folder still knows them.
  AgentProcess again(AgentProcess::Options{{}, agent.dir(), std::nullopt});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    const HttpAnswer found = http(again.port(), "GET", "/pedidos/" + cases[i].in_path, "", {ALLOWED});
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, answers[i]);
  }
  EXPECT_EQ(jobs_listed(again.port()), cases.size());
  EXPECT_EQ(http(again.port(), "GET", "/pedidos/F-0003").body, unknown("F-0003"));
}

TEST(Pedidos, ARunningJobAnswers202AndAFailedOneIsUnknown) {
  TcpSink sink;
  AgentProcess agent;
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status, 200);
  sink.pause(true);  // the ticket stays in the middle of its sending
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "Línea " + std::to_string(i) + " del ticket largo\n";
  auto job = std::async(std::launch::async, [&] { return post_json(agent.port(), "/imprimir", text_job(big, "G-1")); });
  ASSERT_TRUE(sink.wait_accepted(1));
  const HttpAnswer running = http(agent.port(), "GET", "/pedidos/G-1", "", {ALLOWED});
  EXPECT_EQ(running.status, 202);
  EXPECT_EQ(running.body, dump_spaced(Json{{"ok", true}, {"estado", "imprimiendo"}}));
  EXPECT_EQ(running.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  sink.pause(false);
  const HttpAnswer printed = job.get();
  ASSERT_EQ(printed.status, 200) << printed.body;
  Json repeated = printed.json();
  repeated["repetido"] = true;
  EXPECT_EQ(http(agent.port(), "GET", "/pedidos/G-1").body, dump_spaced(repeated));

  // A printer that is not there: the job failed, nothing printed, so its id is unknown and its
  // retry prints.
  const int closed = free_port();
  ASSERT_EQ(post_json(agent.port(), "/config", {{"impresora", "127.0.0.1:" + std::to_string(closed)}}).status, 200);
  EXPECT_EQ(post_json(agent.port(), "/imprimir", text_job("H", "H-1")).status, 502);
  const HttpAnswer failed = http(agent.port(), "GET", "/pedidos/H-1");
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(failed.body, unknown("H-1"));
}

TEST(Pedidos, APathThatNamesNoIdIsNoRouteAndABadEscapeIsRefused) {
  AgentProcess agent;
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/pedidos", 404, "Ruta no encontrada: /pedidos"},
      {"/pedidos/", 404, "Ruta no encontrada: /pedidos"},
      {"/pedidos/A-1/copia", 404, "Ruta no encontrada: /pedidos/A-1/copia"},
      {"/pedidos/%zz", 400, "El id del pedido está mal codificado en la ruta: '%zz'"},
      {"/pedidos/A%2", 400, "El id del pedido está mal codificado en la ruta: 'A%2'"},
      {"/pedidos/%C3", 400, "El id del pedido está mal codificado en la ruta: '%C3'"},  // half a UTF-8 character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = http(agent.port(), "GET", c.target, "", {ALLOWED});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, dump_spaced(Json{{"ok", false}, {"error", c.error}}));
  }
  // Only GET: a POST to the path is a path without route, for the agent's own page alone.
  EXPECT_EQ(http(agent.port(), "POST", "/pedidos/A-1", "{}", {ALLOWED}).status, 403);
  EXPECT_EQ(http(agent.port(), "POST", "/pedidos/A-1", "{}").status, 404);
}

}  // namespace
}  // namespace agent
