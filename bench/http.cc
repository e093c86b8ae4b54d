// HTTP figures of the real agent: time from spawn to its listening line, idle resident memory, and
// GET /config requests per second with latency percentiles for 1 and 50 concurrent clients, each
// request on a connection of its own as browsers and the billing page use the agent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/build_paths.h"
#include "tests/test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int REQUESTS = 20000;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One GET /config on a fresh connection; true when the answer is a complete 200.
bool get_config(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string got;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.starts_with("HTTP/1.0 200 OK\r\n") && got.find("\"config\": {") != std::string::npos;
}

struct Run {
  double requests_per_s = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int failures = 0;
};

Run load(int port, int clients) {
  const std::string request = "GET /config HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      while (next.fetch_add(1) < REQUESTS) {
        const auto t0 = Clock::now();
        if (!get_config(port, request)) failures.fetch_add(1);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Run r;
  r.requests_per_s = static_cast<double>(all.size()) / seconds;
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[all.size() * 99 / 100];
  r.max_ms = all.back();
  r.failures = failures.load();
  return r;
}

}  // namespace

int main() {
  const agent::test::TempDir tmp("agent-bench-http-");  // the agent's data folder, removed on every return
  const fs::path& dir = tmp.path;
  const int port = agent::test::free_port();

  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return 1;
  std::vector<std::string> argv = {agent::test::agent_exe(), "--dir", dir.string(), "--puerto",
                                   std::to_string(port), "--sin-bandeja"};
  std::vector<char*> cargv = agent::test::c_strings(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);

  const auto spawned = Clock::now();
  pid_t pid = -1;
  // Nothing of this program but 0-2 reaches the child: a socket another thread holds bound for a
  // moment would stay bound in the child and keep that port from the next agent.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (posix_spawn(&pid, agent::test::agent_exe(), &fa, nullptr, cargv.data(), environ) != 0) {
    std::fprintf(stderr, "could not start %s\n", agent::test::agent_exe());
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);

  // Start-up ends with the listening line on stderr.
  std::string err;
  double startup_ms = -1;
  char buf[4096];
  while (startup_ms < 0) {
    pollfd p{err_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
    if (err.find("Escuchando en http://localhost:") != std::string::npos) {
      startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
    }
  }
  if (startup_ms < 0) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", err.c_str());
    ::kill(pid, SIGKILL);
    return 1;
  }
  // Keep its stderr drained so that logging never blocks it.
  std::thread([fd = err_pipe[0]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  }).detach();

  std::this_thread::sleep_for(500ms);
  const long idle_kib = rss_kib(pid);

  std::printf("agent start-up (spawn to listening line): %.1f ms\n", startup_ms);
  std::printf("idle resident memory (VmRSS):             %.1f MB\n", static_cast<double>(idle_kib) / 1024.0);
  for (int i = 0; i < 200; ++i) get_config(port, "GET /config HTTP/1.1\r\nHost: localhost\r\n\r\n");
  for (int clients : {1, 50}) {
    Run r = load(port, clients);
    std::printf(
        "GET /config, %2d client%s, %d requests: %8.0f req/s  p50 %.3f ms  p99 %.3f ms  max %.3f ms  "
        "failures %d\n",
        clients, clients == 1 ? " " : "s", REQUESTS, r.requests_per_s, r.p50_ms, r.p99_ms, r.max_ms,
        r.failures);
  }
  std::printf("resident memory after the load:           %.1f MB\n",
              static_cast<double>(rss_kib(pid)) / 1024.0);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}
