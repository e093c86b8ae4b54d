// The agent under load and over time, the real executable on loopback:
//   - GET /estado latency while 1000 idle connections and 200 slow clients (one header byte every
//     5 s) are held, and the agent's threads and resident memory when idle, under that load and
//     after the clients have gone;
//   - resident memory after 100 and after 2000 jobs in a row (text, PNG and PDF mixed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long status_field(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}
long rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }
long threads(pid_t pid) { return status_field(pid, "Threads:"); }

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double estado_ms(int port) {
  const auto t0 = Clock::now();
  const auto a = fixtures::http(port, "GET", "/estado");
  if (a.status != 200) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void held_connections() {
  fixtures::AgentProcess agent;
  const pid_t pid = agent.pid();
  // Idle is after a first status request, so one-time set-up of what it uses is not counted as load.
  estado_ms(agent.port());
  std::this_thread::sleep_for(300ms);
  const long idle_threads = threads(pid), idle_rss = rss_kib(pid);
  std::vector<int> idle, slow;
  for (int i = 0; i < 1000; ++i) idle.push_back(connect_to(agent.port()));
  for (int i = 0; i < 200; ++i) slow.push_back(connect_to(agent.port()));
  const std::string request = "GET /estado HTTP/1.0\r\nHost: localhost\r\n\r\n";
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (std::size_t at = 0; !stop && at < request.size(); ++at) {
      for (int fd : slow) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2s);
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    ms.push_back(estado_ms(agent.port()));
    std::this_thread::sleep_for(100ms);
  }
  const long loaded_threads = threads(pid), loaded_rss = rss_kib(pid);
  stop = true;
  dripper.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  const auto until = Clock::now() + 20s;
  while (threads(pid) > idle_threads && Clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  const long after_threads = threads(pid), after_rss = rss_kib(pid);
  std::sort(ms.begin(), ms.end());
  std::printf("1000 idle + 200 slow connections held:\n");
  std::printf("  GET /estado meanwhile: median %.2f ms, max %.2f ms (aim: within 1000 ms)\n", ms[ms.size() / 2],
              ms.back());
  std::printf("  threads: idle %ld, loaded %ld, after the clients went %ld\n", idle_threads, loaded_threads,
              after_threads);
  std::printf("  resident: idle %.1f MB, loaded %.1f MB, after %.1f MB\n", idle_rss / 1024.0, loaded_rss / 1024.0,
              after_rss / 1024.0);
}

void many_jobs() {
  fixtures::AgentProcess agent;
  agent::test::TempDir out;
  fixtures::post_json(agent.port(), "/config", {{"impresora", "file://" + (out.path / "t.bin").string()}});
  const std::vector<agent::Json> jobs = {
      {{"archivo", fixtures::base64("Ticket 1\nCafe 2,50\nTotal 2,50")}, {"tipo", "text/plain"}},
      {{"archivo", fixtures::base64(fixtures::make_png(384, 200, {{10, 10, 100, 50}}))}},
      {{"archivo", fixtures::base64(fixtures::make_pdf({{288, 400, {{10, 10, 100, 50, 0}}}}))}},
  };
  long after_100 = 0;
  int failures = 0;
  for (int i = 1; i <= 2000; ++i) {
    if (fixtures::post_json(agent.port(), "/imprimir", jobs[static_cast<std::size_t>(i) % jobs.size()]).status != 200) {
      ++failures;
    }
    if (i == 100) after_100 = rss_kib(agent.pid());
  }
  const long after_2000 = rss_kib(agent.pid());
  std::printf("2000 jobs in a row (text, PNG, PDF), %d failed:\n", failures);
  std::printf("  resident after 100: %.1f MB, after 2000: %.1f MB, %+.1f%% (aim: within 10%%)\n", after_100 / 1024.0,
              after_2000 / 1024.0, 100.0 * (after_2000 - after_100) / after_100);
}

}  // namespace

int main() {
  held_connections();
  many_jobs();
  return 0;
}
