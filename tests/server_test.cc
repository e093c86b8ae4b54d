// The loopback listeners in-process: the port taken, IPv6 missing, both addresses served and the
// accept loops ended by stop().
#include "agent/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/settings/config.h"
#include "agent/os/log.h"
#include "agent/render/render.h"
#include "tests/job_fixtures.h"
#include "tests/server_fixtures.h"
#include "tests/test_util.h"


namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test;

using fixtures::connect_to;
using fixtures::exchange;
using fixtures::Family;
using fixtures::Response;

// ---------------------------------------------------------------------------------------------
// Listeners in-process

// The process's log, in a file of its own (set up once per process), in a folder removed when the
// test program ends.
const fs::path& process_log() {
  static const TempDir dir("agent-server-log-");
  static const fs::path path = [] {
    fs::path p = dir.path / "agent.log";
    setup_logging(true, p.string());
    return p;
  }();
  return path;
}

std::string process_log_text() {
  flush_log();
  return read_file(process_log());
}

class ServerListeners : public ServerState {
 protected:
  void SetUp() override {
    ServerState::SetUp();
    process_log();
    state = std::make_shared<AgentState>(Config{});
  }
  std::shared_ptr<AgentState> state;
};

TEST_F(ServerListeners, PortTakenOnIpv4FailsWithTheSocketError) {
  HeldPort taken(false, 0);
  try {
    auto servers = create_servers(state, taken.port);
    ADD_FAILURE() << "create_servers opened a port that another socket listens on";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    EXPECT_EQ(e.code().category(), std::system_category());
  }
  // Nothing stayed open: the IPv6 side of the port is still free.
  if (ipv6_available()) {
    EXPECT_EQ(HeldPort(true, taken.port).port, taken.port);
  }
}

TEST_F(ServerListeners, SecondOpeningOfTheSamePortFails) {
  const int port = free_port();
  auto first = create_servers(state, port);
  ASSERT_FALSE(first.empty());
  EXPECT_THROW(create_servers(state, port), std::system_error);
}

TEST_F(ServerListeners, Ipv6UnavailableServesIpv4Only) {
  if (!ipv6_available()) GTEST_SKIP() << "no IPv6 loopback here";
  const int port = free_port();
  HeldPort taken(true, port);
  ASSERT_EQ(taken.port, port);
  auto servers = create_servers(state, port);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]->host(), "127.0.0.1");
  EXPECT_EQ(servers[0]->port(), port);
  EXPECT_THAT(
      process_log_text(),
      HasSubstr("INFO    agent.server: IPv6 loopback no disponible ([Errno 98] Address already in use); "
                "se escucha solo en 127.0.0.1"));
}

TEST_F(ServerListeners, ServeAnswersOnBothAddressesAndStopEndsTheLoops) {
  const int port = free_port();
  auto servers = create_servers(state, port);
  std::vector<std::string> hosts;
  for (auto& s : servers) {
    hosts.push_back(s->host());
    EXPECT_EQ(s->port(), port);
  }
  if (ipv6_available()) {
    EXPECT_THAT(hosts, ElementsAre("127.0.0.1", "::1"));
  } else {
    EXPECT_THAT(hosts, ElementsAre("127.0.0.1"));
  }
  auto threads = serve_in_background(servers);
  ASSERT_EQ(threads.size(), servers.size());
  for (std::size_t i = 0; i < threads.size(); ++i) EXPECT_EQ(threads[i].name, "http-" + hosts[i]);

  const std::string get = "GET /config HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  Response v4 = exchange(Family::v4, port, get);
  EXPECT_EQ(v4.status, 200);
  EXPECT_THAT(v4.body, StartsWith(R"({"ok": true, "config": {"puerto": 9876, )"));
  if (servers.size() > 1) {
    EXPECT_EQ(exchange(Family::v6, port, get).status, 200);
  }

  // The accept loops run on threads named after their listener.
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  for (const auto& h : hosts) EXPECT_THAT(names, testing::Contains("http-" + h));

  for (std::size_t i = 0; i < threads.size(); ++i) {
    EXPECT_NE(threads[i].done.wait_for(0ms), std::future_status::ready);
    servers[i]->stop();
    EXPECT_EQ(threads[i].done.wait_for(5s), std::future_status::ready) << threads[i].name;
  }
  EXPECT_EQ(connect_to(Family::v4, port), -1);
  // Stopping again, or a loop that never ran, returns at once.
  for (auto& s : servers) s->stop();
  auto unused = create_servers(state, free_port());
  for (auto& s : unused) s->stop();
}

}  // namespace
}  // namespace agent
