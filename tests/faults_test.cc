// Faults and load against the real executable, on loopback only: idle and slow clients, network
// printers that stall, reset or refuse, an lp that hangs or dies, broken or unwritable settings
// files, and a stream of malformed requests. In every case the agent keeps serving, answers the
// job with its error within the time limits, prints the next job, and ends with status 0 (the
// test program's stop check).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "agent/print/escpos.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using fixtures::AgentProcess;
using fixtures::connect_to;
using fixtures::Family;
using fixtures::HttpAnswer;
using fixtures::read_until_close;
using fixtures::send_all;
using fixtures::TcpSink;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Helpers

// The agent's thread count, from /proc.
int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits until `done` holds or `limit` passes; the last answer of `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

HttpAnswer print_text(const AgentProcess& agent, const std::string& text) {
  return fixtures::post_json(agent.port(), "/imprimir",
                             {{"archivo", fixtures::base64(text)}, {"tipo", "text/plain"}});
}

std::string error_of(const HttpAnswer& a) {
  const Json j = a.json();
  return j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : a.body;
}

// GET /estado answers 200 (the agent is serving).
void expect_serving(const AgentProcess& agent) {
  const HttpAnswer s = fixtures::http(agent.port(), "GET", "/estado");
  EXPECT_EQ(200, s.status);
}

// While `job` waits on its printer, the agent keeps answering: up to three status requests are
// answered while the job is still running. Each answer counts only when the job had not ended
// when it came, so a slow machine that lets the printer's limit run out in the middle makes the
// later ones not count rather than fail; one at least must.
void expect_serving_while(const AgentProcess& agent, const std::future<HttpAnswer>& job) {
  int answered_while_waiting = 0;
  while (answered_while_waiting < 3 && job.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout) {
    expect_serving(agent);
    if (job.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) ++answered_while_waiting;
  }
  EXPECT_GE(answered_while_waiting, 1) << "the job ended before the agent answered any status request";
}

// ---------------------------------------------------------------------------------------------
// Idle and slow clients

TEST(Faults, IdleAndSlowClientsLeaveTheStatusAnsweredAndGoAway) {
  AgentProcess agent;
  // Idle: once start-up is over (the render pool's thread started after the listening line).
  int idle_threads = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const int before = threads_of(agent.pid());
        std::this_thread::sleep_for(300ms);
        idle_threads = threads_of(agent.pid());
        return idle_threads > 0 && idle_threads == before;
      },
      10s));

  // 1000 connections that send nothing, and 200 that send one header byte every 5 s. The Windows
  // program under Wine gets a quarter of them: every wait of every connection thread goes through
  // the Wine server, shared with the suites running beside this one, and with 1200 on two busy
  // cores a status request went unanswered for 30 s (alone, the same lane passes in 15 s).
  const int scale = fixtures::windows_agent() ? 4 : 1;
  const int idle_count = 1000 / scale, slow_count = 200 / scale;
  std::vector<int> idle, slow;
  for (int i = 0; i < idle_count; ++i) {
    const int fd = connect_to(Family::v4, agent.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < slow_count; ++i) {
    const int fd = connect_to(Family::v4, agent.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const std::string request = "GET /estado HTTP/1.0\r\nHost: localhost\r\n\r\n";
  // Asked to stop and joined when it goes, also when a check below throws.
  std::jthread dripper([&](std::stop_token stop) {
    for (std::size_t at = 0; !stop.stop_requested() && at < request.size(); ++at) {
      for (int fd : slow) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 50 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Every connection gets its thread; meanwhile the status route keeps answering.
  EXPECT_TRUE(eventually([&] { return threads_of(agent.pid()) >= idle_threads + idle_count + slow_count; }, 30s))
      << threads_of(agent.pid()) << " threads";
  for (int i = 0; i < 10; ++i) {
    expect_serving(agent);
    std::this_thread::sleep_for(1s);
  }
  dripper.request_stop();
  dripper.join();

  // The clients go: their threads end and the agent is back to its idle threads; under Wine each
  // ends through the Wine server, slowly on two busy cores.
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  const auto settle = fixtures::windows_agent() ? 180s : 20s;
  EXPECT_TRUE(eventually([&] { return threads_of(agent.pid()) <= idle_threads; }, settle))
      << threads_of(agent.pid()) << " threads, " << idle_threads << " when idle";
  expect_serving(agent);
}

// ---------------------------------------------------------------------------------------------
// Network printers

// A printer that reads the first `take` bytes of the connection and then resets it.
class ResettingSink {
 public:
  explicit ResettingSink(std::size_t take) : take_(take) {
    fd_ = fixtures::listen_loopback(&port_);
    thread_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::vector<char> buf(65536);
      std::size_t got = 0;
      while (got < take_) {
        const ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), take_ - got), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      linger l{1, 0};  // close with RST, with the rest of the ticket unread
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    });
  }
  ~ResettingSink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string destination() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::size_t take_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A text of this many lines makes a ticket of megabytes (31 rows of 72 bytes a line at 576 dots).
std::string long_text(int lines) {
  std::string t;
  for (int i = 0; i < lines; ++i) t += "Linea " + std::to_string(i) + " ............................\n";
  return t;
}

TEST(Faults, NetworkPrinterThatStallsResetsOrRefuses) {
  AgentProcess agent;
  TcpSink good;

  // Accepts and never reads: the ticket fills the buffers and the send limit (10 s) ends the job.
  {
    TcpSink stalled(-1, 4096, false);
    stalled.pause(true);
    configure(agent, {{"impresora", stalled.destination()}});
    const auto started = Clock::now();
    auto job = std::async(std::launch::async, [&] { return print_text(agent, long_text(3000)); });
    ASSERT_TRUE(stalled.wait_accepted(1));
    // The job is stuck on the printer; the agent serves meanwhile.
    expect_serving_while(agent, job);
    ASSERT_EQ(std::future_status::ready, job.wait_for(30s));
    EXPECT_GE(Clock::now() - started, 10s);  // the limit counts from the connection, made after this
    const HttpAnswer a = job.get();
    EXPECT_EQ(502, a.status) << a.body;
    EXPECT_EQ(error_of(a), "No se pudo conectar con " + stalled.destination() +
                               ": la impresora aceptó la conexión pero no recibió el ticket en 10 s");
  }
  // Resets the connection in the middle of the ticket.
  {
    ResettingSink resetting(20000);
    configure(agent, {{"impresora", resetting.destination()}});
    const HttpAnswer a = print_text(agent, long_text(3000));
    EXPECT_EQ(502, a.status) << a.body;
    EXPECT_EQ(error_of(a), "No se pudo conectar con " + resetting.destination() +
                               ": se cortó la conexión a mitad del ticket");
  }
  // Nobody listens.
  {
    const int port = test::free_port();
    configure(agent, {{"impresora", "127.0.0.1:" + std::to_string(port)}});
    const HttpAnswer a = print_text(agent, "x");
    EXPECT_EQ(502, a.status) << a.body;
    // The same words from the Linux program and the Windows one.
    EXPECT_EQ(error_of(a), "No se pudo conectar con 127.0.0.1:" + std::to_string(port) +
                               ": conexión rechazada (nada escucha en ese puerto)");
  }
  // The next job prints.
  configure(agent, {{"impresora", good.destination()}});
  const HttpAnswer ok = print_text(agent, "Ticket 2");
  EXPECT_EQ(200, ok.status) << ok.body;
  const auto got = good.wait_for(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(decode_raster_preview(got[0].data).has_value());
}

// A billing page that goes away (its tab closed, its connection reset) while its ticket prints:
// the ticket is printed and listed once as printed, not also as a failure of the agent.
TEST(Faults, AClientGoneBeforeItsAnswerLeavesThePrintedJobListedOnce) {
  AgentProcess agent;
  TcpSink slow(-1, 4096);
  slow.pause(true);
  configure(agent, {{"impresora", slow.destination()}});
  const std::string body =
      Json({{"archivo", fixtures::base64(long_text(3000))}, {"tipo", "text/plain"}, {"id", "F-77"}}).dump();
  const int fd = connect_to(Family::v4, agent.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /imprimir HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(slow.wait_accepted(1));
  // Gone with a reset while the ticket is still on its way: the answer can't be written.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  slow.pause(false);
  ASSERT_EQ(1u, slow.wait_for(1).size());
  ASSERT_TRUE(eventually([&] { return agent.log_text().find("INFO    agent.jobs: Impreso text") != std::string::npos; }, 60s));
  // Once the agent has stopped, every request it took has been dealt with to its end.
  ASSERT_EQ(0, agent.stop());
  const std::string history = test::read_file(agent.dir() / "jobs.jsonl");
  ASSERT_EQ(1, std::count(history.begin(), history.end(), '\n')) << history;
  const Json entry = Json::parse(history);
  EXPECT_EQ(true, entry["ok"]) << history;
  EXPECT_EQ("F-77", entry["id"]);
  EXPECT_EQ(std::string::npos, agent.log_text().find("Error inesperado")) << agent.log_text();
}

// ---------------------------------------------------------------------------------------------
// CUPS's lp that hangs or dies

TEST(Faults, LpThatHangsOrIsKilledInTheMiddleOfAJob) {
  test::TempDir bin;
  const fs::path out = bin.path / "printed.bin";
  // By queue: "Colgada" never ends, "Muerta" is killed half way, any other prints the file.
  test::write_file(bin.path / "lp", "#!/bin/sh\n"
                                    "queue=$2\n"
                                    "for last; do :; done\n"
                                    "case $queue in\n"
                                    "  Colgada) exec sleep 600 ;;\n"
                                    "  Muerta) head -c 100 \"$last\" >/dev/null; kill -KILL $$ ;;\n"
                                    "  *) cat \"$last\" > " + out.string() + "; echo \"request id is $queue-1\" ;;\n"
                                    "esac\n");
  ::chmod((bin.path / "lp").c_str(), 0755);
  const std::string path = bin.path.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  AgentProcess agent({{"PATH", path}});

  configure(agent, {{"impresora", "Colgada"}});
  const auto started = Clock::now();
  auto job = std::async(std::launch::async, [&] { return print_text(agent, "Ticket"); });
  expect_serving_while(agent, job);
  ASSERT_EQ(std::future_status::ready, job.wait_for(60s));
  const HttpAnswer hung = job.get();
  EXPECT_EQ(502, hung.status) << hung.body;
  EXPECT_EQ(error_of(hung), "'lp' no respondió al enviar a 'Colgada'");
  EXPECT_GE(Clock::now() - started, 29s);  // lp's own limit of 30 s, not an earlier give-up

  configure(agent, {{"impresora", "Muerta"}});
  const HttpAnswer killed = print_text(agent, "Ticket");
  EXPECT_EQ(502, killed.status) << killed.body;
  EXPECT_EQ(error_of(killed), "lp falló para 'Muerta': sin detalle");

  configure(agent, {{"impresora", "Buena"}});
  const HttpAnswer ok = print_text(agent, "Ticket");
  EXPECT_EQ(200, ok.status) << ok.body;
  EXPECT_TRUE(decode_raster_preview(test::read_bytes(out)).has_value());
}

// The sockets of the agent (its listeners, its client connections) stay in the agent: an lp, a
// program opened from the tray or a render worker that held one would keep an answer from ending
// (the client waits for the close) and the port bound after the agent has gone.
std::vector<std::string> sockets_of(const std::string& pid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:")) found.push_back(e.path().filename().string() + " -> " + target);
  }
  return found;
}

TEST(Faults, ProgramsTheAgentStartsGetNoneOfItsSockets) {
  test::TempDir bin;
  const fs::path seen = bin.path / "lp-fds.txt";
  // An lp that notes its open files, pointing at each one.
  test::write_file(bin.path / "lp", "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > " +
                                        seen.string() + "\necho request id is x-1\n");
  ::chmod((bin.path / "lp").c_str(), 0755);
  AgentProcess agent({{"PATH", bin.path.string() + ":" + std::getenv("PATH")}});
  configure(agent, {{"impresora", "Cola"}});
  // Clients connected while the lp runs.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_to(Family::v4, agent.port()));
  ASSERT_EQ(200, print_text(agent, "Ticket").status);
  const std::string lp_files = test::read_file(seen);
  ASSERT_FALSE(lp_files.empty());
  EXPECT_THAT(lp_files, Not(HasSubstr("socket:")));
  // The render workers likewise: a PDF job makes sure one runs.
  const HttpAnswer pdf =
      fixtures::post_json(agent.port(), "/imprimir", {{"archivo", fixtures::base64(fixtures::make_pdf({{200, 100, {}}}))}});
  ASSERT_EQ(200, pdf.status) << pdf.body;
  int workers = 0;
  for (const test::ChildProcess& child : test::children_of(agent.pid())) {
    ++workers;
    EXPECT_THAT(sockets_of(std::to_string(child.pid)), ::testing::IsEmpty()) << "process " << child.pid;
  }
  EXPECT_GE(workers, 1);
  for (int fd : held) ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Settings files

// A tmpfs of its own, unmounted when the object goes; `mounted` is false where mounting is not
// allowed (not root).
struct Tmpfs {
  fs::path path;
  bool mounted = false;
  Tmpfs(const fs::path& where, const std::string& options) : path(where) {
    fs::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  void remount(unsigned long flags, const std::string& options) {
    ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str());
  }
};

TEST(Faults, BrokenSettingsFilesNeverStopTheAgent) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string warning;
  };
  const Case cases[] = {
      {"corrupted", [](const fs::path& d) { test::write_file(d / "config.json", "{\"copias\": 3,, \x01\xff"); },
       "WARNING agent.config: No se pudo leer"},
      {"empty", [](const fs::path& d) { test::write_file(d / "config.json", ""); },
       "WARNING agent.config: No se pudo leer"},
      {"a folder in its place", [](const fs::path& d) { fs::create_directories(d / "config.json"); },
       "WARNING agent.config: No se pudo leer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    c.prepare(data.path);
    AgentProcess agent(AgentProcess::Options{{}, data.path, std::nullopt});
    EXPECT_THAT(agent.log_text(), HasSubstr(c.warning));
    const HttpAnswer cfg = fixtures::http(agent.port(), "GET", "/config");
    ASSERT_EQ(200, cfg.status);
    EXPECT_EQ(1, cfg.json()["config"]["copias"]);  // the defaults
    const HttpAnswer saved = fixtures::post_json(agent.port(), "/config", {{"copias", 2}});
    if (fs::is_directory(data.path / "config.json")) {
      // The folder can't be replaced: a clear error, and the settings stay as they were.
      EXPECT_EQ(500, saved.status) << saved.body;
      EXPECT_THAT(error_of(saved), StartsWith("Error interno: "));
      EXPECT_TRUE(fs::is_directory(data.path / "config.json"));
      EXPECT_EQ(1, fixtures::http(agent.port(), "GET", "/config").json()["config"]["copias"]);
    } else {
      EXPECT_EQ(200, saved.status) << saved.body;
      EXPECT_EQ(2, Json::parse(test::read_file(data.path / "config.json"))["copias"]);
    }
    expect_serving(agent);
  }
}

TEST(Faults, ReadOnlyOrFullDataFolder) {
  test::TempDir base;
  // Read-only from the first start: no config.json can be written; the agent serves the defaults.
  {
    Tmpfs ro(base.path / "ro", "size=1m");
    if (!ro.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    ro.remount(MS_RDONLY, "size=1m");
    AgentProcess agent(AgentProcess::Options{{}, ro.path, std::nullopt});
    EXPECT_FALSE(fs::exists(ro.path / "config.json"));
    EXPECT_THAT(agent.console(), HasSubstr("ERROR   agent.config: No se pudo guardar " +
                                           (ro.path / "config.json").string() + " ([Errno 30] Read-only file system"));
    const HttpAnswer saved = fixtures::post_json(agent.port(), "/config", {{"copias", 2}});
    EXPECT_EQ(500, saved.status) << saved.body;
    EXPECT_THAT(error_of(saved), HasSubstr("Read-only file system"));
    EXPECT_EQ(1, fixtures::http(agent.port(), "GET", "/config").json()["config"]["copias"]);
    expect_serving(agent);
  }
  // Full while the settings are saved: the previous config.json stays whole.
  {
    Tmpfs full(base.path / "full", "size=64k");
    ASSERT_TRUE(full.mounted);
    AgentProcess agent(AgentProcess::Options{{}, full.path, std::nullopt});
    configure(agent, {{"copias", 3}});
    const std::string before = test::read_file(full.path / "config.json");
    ASSERT_FALSE(before.empty());
    // Fill the rest of the filesystem.
    {
      std::ofstream filler(full.path / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back("https://sitio-" + std::to_string(i) + ".example");
    const HttpAnswer saved = fixtures::post_json(agent.port(), "/config", {{"copias", 5}, {"origenes_permitidos", many}});
    EXPECT_EQ(500, saved.status) << saved.body;
    EXPECT_THAT(error_of(saved), HasSubstr("No space left on device"));
    EXPECT_EQ(before, test::read_file(full.path / "config.json"));
    EXPECT_FALSE(fs::exists(full.path / "config.json.tmp"));
    EXPECT_EQ(3, fixtures::http(agent.port(), "GET", "/config").json()["config"]["copias"]);
    EXPECT_THAT(agent.log_text(), HasSubstr("ERROR   agent.server: Error inesperado en /config"));
    // Room again: the next save goes through.
    fs::remove(full.path / "filler");
    configure(agent, {{"copias", 4}});
    EXPECT_EQ(4, Json::parse(test::read_file(full.path / "config.json"))["copias"]);
  }
}

// ---------------------------------------------------------------------------------------------
// Malformed and mutated requests

// Requests a client may send, as seeds for the mutations.
std::vector<std::string> seed_requests(int port) {
  const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  const std::string body = R"({"archivo": ")" + fixtures::base64("Ticket\nTotal") + R"(", "tipo": "text/plain", "copias": 1})";
  return {
      "GET /estado HTTP/1.1\r\n" + host + "\r\n",
      "GET /config HTTP/1.1\r\n" + host + "Origin: http://localhost:" + std::to_string(port) + "\r\n\r\n",
      "OPTIONS /imprimir HTTP/1.1\r\n" + host + "Origin: http://localhost:3000\r\n\r\n",
      "POST /imprimir HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /config HTTP/1.1\r\n" + host + "Content-Length: 15\r\n\r\n{\"copias\": 2}  ",
      "GET http://localhost/impresoras?x=1 HTTP/1.0\r\n" + host + "\r\n",
  };
}

std::string mutate(const std::string& seed, std::mt19937& rng) {
  std::string s = seed;
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:  // drop a run
        s.erase(at, rng() % 16);
        break;
      case 2:  // insert noise
        s.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng())));
        break;
      case 3:  // repeat a run
        s.insert(at, s.substr(at, rng() % 64));
        break;
      case 4:  // a line end in a new place
        s.insert(at, rng() % 2 ? "\r\n" : "\n");
        break;
      case 5:  // an odd header
        s.insert(at, std::vector<std::string>{"Content-Length: -1\r\n", "Content-Length: 99999999999\r\n",
                                              "Transfer-Encoding: chunked\r\n", "Host: evil.example\r\n",
                                              "Origin: null\r\n", "Content-Length: abc\r\n"}[rng() % 6]);
        break;
      default:  // cut short
        s.resize(at);
        break;
    }
  }
  return s;
}

// Sends the bytes, closes the sending side and reads the answer (status 0: none).
struct Exchange {
  int status = 0;
  std::string body;
};
Exchange exchange(int port, const std::string& bytes) {
  const int fd = connect_to(Family::v4, port);
  if (fd < 0) return {-1, ""};
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  const std::string answer = read_until_close(fd, 40s).bytes;
  ::close(fd);
  if (!answer.starts_with("HTTP/1.0 ") || answer.size() < 12) return {0, answer};
  const std::size_t split = answer.find("\r\n\r\n");
  return {std::stoi(answer.substr(9, 3)), split == std::string::npos ? "" : answer.substr(split + 4)};
}

TEST(Faults, TenThousandMutatedRequestsNeverCrashOrHangTheAgent) {
  AgentProcess agent;
  test::TempDir out;
  configure(agent, {{"impresora", "file://" + (out.path / "ticket.bin").string()}});
  const std::vector<std::string> seeds = seed_requests(agent.port());
  constexpr int REQUESTS = 10000;
  constexpr int CLIENTS = 16;
  std::atomic<int> next{0};
  std::atomic<int> answered{0}, unanswered{0};
  std::mutex mutex;
  std::map<int, int> statuses;  // guarded by mutex
  std::vector<std::string> server_errors;  // guarded by mutex
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(1000 + c);
      for (int i = next++; i < REQUESTS; i = next++) {
        const std::string request = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
        const Exchange answer = exchange(agent.port(), request);
        const int status = answer.status;
        (status > 0 ? answered : unanswered)++;
        std::lock_guard lock(mutex);
        ++statuses[status];
        // 5xx only where the rules give one: 501 for another method, 500 for a Content-Length that
        // is no number, 502 for a printer fault (a mutated POST /config may name another printer).
        const bool allowed =
            status < 500 || status == 501 || status == 502 ||
            (status == 500 && answer.body.find("Error interno: Content-Length no es un n") != std::string::npos);
        if (!allowed) server_errors.push_back(request + "\n-> " + answer.body);
      }
    });
  }
  for (auto& t : clients) t.join();
  std::string summary;
  for (const auto& [status, count] : statuses) summary += std::to_string(status) + ": " + std::to_string(count) + "  ";
  EXPECT_TRUE(server_errors.empty()) << server_errors.size() << " unexpected 5xx; first: " << server_errors.front();
  EXPECT_GT(answered.load(), REQUESTS / 2) << summary;
  EXPECT_GT(statuses[200], 100) << summary;
  // Still serving, and it prints.
  expect_serving(agent);
  EXPECT_EQ(200, print_text(agent, "Despues").status);
  std::printf("statuses of %d mutated requests: %s\n", REQUESTS, summary.c_str());
}

}  // namespace
}  // namespace agent
