// Starting programs: run_process with its captured output, time limit and missing command, and
// start_detached, which leaves no zombie behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "agent/os/os.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using Outcome = ProcessResult::Outcome;
using std::chrono::milliseconds;
using namespace test;

TEST(Process, ExitStatusAndStreams) {
  struct Case {
    const char* script;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo salida; echo error >&2; exit 3", 3, "salida\n", "error\n"},
      {"printf 'ñandú'", 0, "ñandú", ""},
      {"printf '%s|' \"$0\" \"$1\"", 0, "a b|c|", ""},
      {"kill -TERM $$", 128 + 15, "", ""},
      // Both pipes full at once: reading one only would dead-lock.
      {"head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero", 0, std::string(1000000, '\0'),
       std::string(1000000, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult r = run_process({"sh", "-c", c.script, "a b", "c"}, std::chrono::seconds(30));
    EXPECT_EQ(r.outcome, Outcome::exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Process, MissingAndUnstartable) {
  EXPECT_EQ(run_process({"mirtaven-no-such-command"}, std::chrono::seconds(5)).outcome, Outcome::missing);
  EXPECT_EQ(run_process({"/no/such/dir/cmd"}, std::chrono::seconds(5)).outcome, Outcome::missing);
  // Present but not executable is another failure than missing.
  TempDir dir;
  const fs::path plain = dir.path / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  if (::geteuid() != 0 || ::access(plain.c_str(), X_OK) != 0) {
    EXPECT_THAT([&] { run_process({plain.string()}, std::chrono::seconds(5)); },
                ::testing::ThrowsMessage<std::system_error>(plain.string() + ": permiso denegado"));
  }
}

// Whether a process is still running (an exited one may linger as a zombie of a parent that
// never reaps it).
bool running(const std::string& pid) {
  const std::string state = test::state_in("/proc/" + pid + "/stat");
  return !state.empty() && state != "Z";
}

TEST(Process, TimeLimitEndsTheWholeCommand) {
  // The script's own child holds the pipes open; the limit ends it too.
  TempDir dir;
  const fs::path pidfile = dir.path / "child";
  const ProcessResult r = run_process(
      {"sh", "-c", "echo antes; sleep 30 & echo $! > \"$0\"; sleep 30; echo nunca", pidfile.string()},
      milliseconds(300));
  EXPECT_EQ(r.outcome, Outcome::timed_out);
  EXPECT_EQ(r.out, "antes\n");
  std::string child;
  std::ifstream(pidfile) >> child;
  ASSERT_FALSE(child.empty());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running(child) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(running(child));
  // A command that closes its output and keeps running is still held to the limit.
  const ProcessResult closed = run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, milliseconds(300));
  EXPECT_EQ(closed.outcome, Outcome::timed_out);
}

TEST(Process, TheStopEndsTheWholeCommandAtOnce) {
  // The agent's stop ends a command it waits for (an lp that hangs), its children too, long
  // before the limit; a stop given before the command starts ends it as soon as it has started.
  TempDir dir;
  const fs::path pidfile = dir.path / "child";
  StopSource stop;
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(pidfile) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    stop.stop();
  });
  const ProcessResult r = run_process(
      {"sh", "-c", "sleep 60 & echo $! > \"$0\"; echo listo; sleep 60", pidfile.string()}, milliseconds(60000), &stop);
  stopper.join();
  EXPECT_EQ(r.outcome, Outcome::stopped);
  std::string child;
  std::ifstream(pidfile) >> child;
  ASSERT_FALSE(child.empty());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running(child) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(running(child));

  EXPECT_EQ(run_process({"sleep", "60"}, milliseconds(60000), &stop).outcome, Outcome::stopped);
  // Without a stop, or with one not given, a command runs to its end.
  StopSource unused;
  const ProcessResult done = run_process({"sh", "-c", "echo hecho"}, milliseconds(10000), &unused);
  EXPECT_EQ(done.outcome, Outcome::exited);
  EXPECT_EQ(done.out, "hecho\n");
}

// Children of this process that are zombies.
int zombie_children() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") ++n;
  }
  return n;
}

TEST(Process, StartDetached) {
  EXPECT_EQ(start_detached({"mirtaven-no-such-command", "x"}),
            "[Errno 2] No such file or directory: 'mirtaven-no-such-command'");

  TempDir dir;
  const fs::path done = dir.path / "done";
  ASSERT_EQ(start_detached({"sh", "-c", "echo hecho > \"$0\"", done.string()}), std::nullopt);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(done));
  // The program has ended; its waiter reaps it.
  int zombies = 1;
  while ((zombies = zombie_children()) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(zombies, 0);
}

}  // namespace
}  // namespace agent
