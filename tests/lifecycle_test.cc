// A clean end after every kind of job: the real executable prints one job of each kind (PDF,
// each image format, text, the test ticket) and is then stopped in each way a user stops it. Each
// run must end with status 0, the closing line last in its log, and no sign of a crash or a
// sanitizer report on its console (the test program's stop check).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "tests/job_fixtures.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using fixtures::AgentProcess;
using fixtures::StopWay;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

fixtures::Bytes encoded(const char* format) {
  QImage img(48, 32, QImage::Format_RGB32);
  img.fill(qRgb(255, 255, 255));
  for (int y = 8; y < 24; ++y) {
    for (int x = 8; x < 40; ++x) img.setPixel(x, y, qRgb(20, 30, 40));
  }
  return render_fixtures::encoded_by_qt(img, format);
}

struct Job {
  std::string kind;
  std::string route;
  Json body;  // null for the test ticket
};

std::vector<Job> every_kind_of_job() {
  auto image = [](const fixtures::Bytes& data, const char* tipo) {
    return Json{{"archivo", fixtures::base64(data)}, {"tipo", tipo}};
  };
  return {
      {"pdf", "/imprimir", {{"archivo", fixtures::base64(fixtures::make_pdf({{288, 200, {{10, 10, 100, 50, 0}}}}))}}},
      {"png", "/imprimir", image(encoded("PNG"), "image/png")},
      {"jpeg", "/imprimir", image(encoded("JPEG"), "image/jpeg")},
      {"gif", "/imprimir", image(render_fixtures::two_frame_gif(), "image/gif")},
      {"bmp", "/imprimir", image(render_fixtures::make_bmp(40, 20, 10, 10, 10), "image/bmp")},
      {"webp", "/imprimir", image(encoded("WEBP"), "image/webp")},
      {"text", "/imprimir", {{"archivo", fixtures::base64("Ticket 1\nTotal 5,00")}, {"tipo", "text/plain"}}},
      {"prueba", "/prueba", nullptr},
  };
}

const char* way_name(StopWay way) {
  switch (way) {
    case StopWay::sigterm: return "SIGTERM";
    case StopWay::sigint: return "SIGINT";
    case StopWay::double_sigterm: return "two SIGTERMs";
  }
  return "?";
}

// One agent: the job to a file destination, then the stop.
void print_then_stop(const Job& job, StopWay way) {
  SCOPED_TRACE(job.kind + ", then " + way_name(way));
  AgentProcess agent;
  const std::string out = (agent.dir() / "ticket.bin").string();
  ASSERT_EQ(200, fixtures::post_json(agent.port(), "/config", {{"impresora", "file://" + out}}).status);
  const fixtures::HttpAnswer answer = job.body.is_null() ? fixtures::http(agent.port(), "POST", job.route)
                                                          : fixtures::post_json(agent.port(), job.route, job.body);
  ASSERT_EQ(200, answer.status) << answer.body;
  EXPECT_FALSE(test::read_bytes(out).empty());
  agent.stop(way);  // status 0 and a clean console: checked for every stopped agent
  const std::string log = agent.log_text();
  EXPECT_THAT(log, EndsWith("INFO    agent: Mirtaven Print Agent detenido\n"));
  const auto signals = [&] {
    std::size_t n = 0;
    for (std::size_t at = log.find("Señal de cierre recibida"); at != std::string::npos;
         at = log.find("Señal de cierre recibida", at + 1)) {
      ++n;
    }
    return n;
  }();
  EXPECT_EQ(way == StopWay::double_sigterm ? 2u : 1u, signals) << log;
}

TEST(Lifecycle, EveryKindOfJobThenEveryWayToStopEndsWithStatusZero) {
  const std::vector<Job> jobs = every_kind_of_job();
  // All at once; the Windows program under Wine four at a time (two dozen of them, each with its
  // render worker, is more than Wine serves on a small machine).
  const std::size_t at_once = fixtures::windows_agent() ? 4 : SIZE_MAX;
  std::vector<std::future<void>> runs;
  for (const StopWay way : {StopWay::sigterm, StopWay::sigint, StopWay::double_sigterm}) {
    for (const Job& job : jobs) {
      if (runs.size() == at_once) {
        for (auto& r : runs) r.get();
        runs.clear();
      }
      runs.push_back(std::async(std::launch::async, print_then_stop, job, way));
    }
  }
  for (auto& r : runs) r.get();
}

TEST(Lifecycle, ADataFolderNamedWithAccentsKeepsTheSettingsTheLogAndTheHistory) {
  // A shop's user folder is often named after someone ("Peña", "José"): the settings, the log
  // and the job history live there all the same, and the settings are there after a restart.
  agent::test::TempDir base;
  const std::filesystem::path data = base.path / std::filesystem::path(u8"Peña José ü");
  std::filesystem::create_directories(data);
  const std::string out = (base.path / "ticket.bin").string();
  {
    AgentProcess agent(AgentProcess::Options{{}, data, std::nullopt});
    const fixtures::HttpAnswer saved =
        fixtures::post_json(agent.port(), "/config", {{"impresora", "file://" + out}, {"copias", 2}});
    ASSERT_EQ(200, saved.status) << saved.body;
    const fixtures::HttpAnswer printed = fixtures::post_json(
        agent.port(), "/imprimir", {{"archivo", fixtures::base64("Ticket 1")}, {"tipo", "text/plain"}});
    ASSERT_EQ(200, printed.status) << printed.body;
    EXPECT_EQ(0, agent.stop());
  }
  EXPECT_THAT(test::read_file(data / "config.json"), HasSubstr("\"copias\": 2"));
  EXPECT_THAT(test::read_file(data / "jobs.jsonl"), HasSubstr("\"tipo\":\"text\""));
  EXPECT_THAT(fixtures::with_lf_line_ends(test::read_file(data / "agent.log")),
              HasSubstr("INFO    agent: Mirtaven Print Agent detenido\n"));
  AgentProcess again(AgentProcess::Options{{}, data, std::nullopt});
  const fixtures::HttpAnswer cfg = fixtures::http(again.port(), "GET", "/config");
  ASSERT_EQ(200, cfg.status);
  EXPECT_EQ(2, cfg.json()["config"]["copias"]);
  EXPECT_THAT(again.log_text(), Not(HasSubstr("No se pudo leer")));
}

TEST(Lifecycle, AStopCutsAClientThatStoppedSendingInsteadOfWaitingForIt) {
  // A client that sent the head of a print request and then nothing (a page that hung, a cable
  // pulled out) leaves its connection waiting for the body, up to the 30 s limit of each read. The
  // stop cuts it once its grace is over: the agent ends with status 0 within the fixture's limit
  // and the client sees its connection end.
  AgentProcess agent;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(agent.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  const std::string head = "POST /imprimir HTTP/1.1\r\nHost: localhost:" + std::to_string(agent.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"archivo\": ";
  ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(fd, head.data(), head.size(), MSG_NOSIGNAL));
  // One accept loop takes the connections of 127.0.0.1 in the order they came: once a later one
  // is answered, the first is being served.
  ASSERT_EQ(200, fixtures::http(agent.port(), "GET", "/estado").status);

  EXPECT_EQ(0, agent.stop());
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 10000)) << "the client's connection stayed open after the stop";
  char byte = 0;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_THAT(agent.log_text(), EndsWith("INFO    agent: Mirtaven Print Agent detenido\n"));
}

TEST(Lifecycle, AStopEndsAJobStillSendingToAPrinterThatTakesNothing) {
  // A network printer that stopped reading (out of paper, its buffer full) holds a job's send
  // for up to the channel's 10 s. The stop ends the send once the grace is over: the agent ends
  // with status 0 within the fixture's limit, and the job is in the history as failed, not lost.
  if (fixtures::windows_agent()) {
    GTEST_SKIP() << "the Windows program hands a ticket to the system at once and waits for the printer "
                    "in a lingering close, which ends within the send limit, not at the stop";
  }
  fixtures::TcpSink printer(-1, 1024, false);
  printer.pause(true);
  AgentProcess agent;
  ASSERT_EQ(200, fixtures::post_json(agent.port(), "/config", {{"impresora", printer.destination()}}).status);
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "Linea " + std::to_string(i) + " de un ticket largo\n";
  auto job = std::async(std::launch::async, [&] {
    return fixtures::post_json(agent.port(), "/imprimir", {{"archivo", fixtures::base64(lines)}, {"tipo", "text/plain"}});
  });
  ASSERT_TRUE(printer.wait_accepted(1));

  EXPECT_EQ(0, agent.stop());
  try {
    (void)job.get();  // ended: an answer, or none once its connection was cut
  } catch (const std::exception&) {
  }
  const std::string history = test::read_file(agent.dir() / "jobs.jsonl");
  EXPECT_THAT(history, HasSubstr("el agente se detuvo antes de terminar el envío")) << history;
  EXPECT_THAT(agent.log_text(), EndsWith("INFO    agent: Mirtaven Print Agent detenido\n"));
}

}  // namespace
}  // namespace agent
