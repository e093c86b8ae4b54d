// The agent's life as a user sees it: the command line, start-up, the log, the port-busy alert and
// the stop on signals, driven through the real executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/build_paths.h"
#include "tests/test_util.h"

extern char** environ;

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace test;

// Where the agent's standard error goes: a file of the test's folder, nowhere (closed), or a pipe
// whose reading end the test holds in `stderr_reader`.
enum class Stderr { file, closed, pipe };

// The executable running with its stdout and stderr in files of `dir`.
struct Agent {
  pid_t pid = -1;
  fs::path out, err;
  int stderr_reader = -1;

  Agent(const std::vector<std::string>& args, const fs::path& dir, bool keep_env_dir = false,
        Stderr stderr_to = Stderr::file) {
    out = dir / "stdout.txt";
    err = dir / "stderr.txt";
    std::vector<std::string> argv = {agent::test::agent_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv = c_strings(argv);
    std::vector<std::string> env =
        keep_env_dir ? environment_without({}) : environment_without({"MIRTAVEN_PRINT_AGENT_DIR"});
    std::vector<char*> cenv = c_strings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int pipe_fds[2] = {-1, -1};
    if (stderr_to == Stderr::closed) {
      posix_spawn_file_actions_addclose(&fa, 2);
    } else if (stderr_to == Stderr::pipe && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
      stderr_reader = pipe_fds[0];
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Nothing of this program but 0-2 reaches the child: a socket another thread holds bound for a
    // moment would stay bound in the child and keep that port from the next agent.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn(&pid, agent::test::agent_exe(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  }
  ~Agent() {
    if (stderr_reader >= 0) ::close(stderr_reader);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Exit status, or -1 when it has not ended within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool wait_for_text(const fs::path& file, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(Main, VersionAndHelpPrintAndExitBeforeAnyDataFolder) {
  struct Case {
    std::vector<std::string> args;
    std::string expected_stdout_part;
  };
  const Case cases[] = {
      {{"--version"}, "Mirtaven Print Agent 1.0.0\n"},
      {{"--vers"}, "Mirtaven Print Agent 1.0.0\n"},
      {{"--help"}, "puerto a escuchar (por defecto el de config.json, 9876)"},
      {{"-h"}, "Mirtaven Print Agent v1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir tmp;
    fs::path data = tmp.path / "datos";
    std::vector<std::string> args = c.args;
    args.push_back("--dir=" + data.string());
    Agent a(args, tmp.path);
    EXPECT_EQ(0, a.wait());
    EXPECT_THAT(read_file(a.out), HasSubstr(c.expected_stdout_part));
    EXPECT_FALSE(fs::exists(data));
  }
}

TEST(Main, HelpListsEveryOption) {
  TempDir tmp;
  Agent a({"--help"}, tmp.path);
  ASSERT_EQ(0, a.wait());
  std::string out = read_file(a.out);
  for (const char* text : {"--puerto", "--sin-bandeja", "no mostrar icono en la bandeja del sistema", "--dir",
                           "carpeta de datos (config.json y log)", "--verbose", "log detallado", "--version",
                           "MirtavenPrintAgent"}) {
    EXPECT_THAT(out, HasSubstr(text));
  }
}

TEST(Main, CommandLineErrorsPrintUsageAndExitTwoBeforeAnything) {
  const std::vector<std::vector<std::string>> cases = {
      {"--puerto", "abc"}, {"--puerto=3.5"}, {"--bogus"}, {"--ver"}, {"extra"}, {"--puerto"}, {"--dir"},
      // An option where the value should be means that the value is missing.
      {"--dir", "--sin-bandeja"}, {"--puerto", "--dir=x"}, {"--dir", "-x"}, {"--d", "-v"},
      {"--sin-bandeja="}, {"--puerto="},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    TempDir tmp;
    fs::path data = tmp.path / "datos";
    std::vector<std::string> all = args;
    all.insert(all.begin(), "--dir=" + data.string());
    Agent a(all, tmp.path);
    EXPECT_EQ(2, a.wait());
    std::string err = read_file(a.err);
    EXPECT_THAT(err, HasSubstr("usage: MirtavenPrintAgent"));
    EXPECT_THAT(err, HasSubstr("error"));
    EXPECT_EQ("", read_file(a.out));
    EXPECT_FALSE(fs::exists(data / "agent.log"));
  }
}

TEST(Main, StartsWritesDefaultsListensAndStopsOnTwoSignals) {
  TempDir tmp;
  fs::path data = tmp.path / "nueva" / "carpeta";
  int port = free_port();
  Agent a({"--sin-bandeja", "--dir", data.string(), "--puerto", " +" + std::to_string(port) + " "}, tmp.path);
  fs::path log = data / "agent.log";
  ASSERT_TRUE(a.wait_for_text(log, "Escuchando en")) << read_file(a.err);
  std::string text = read_file(log);
  EXPECT_THAT(text, HasSubstr("Escuchando en http://localhost:" + std::to_string(port) + "  (config: " +
                              (data / "config.json").string() + ")"));
  // The start line comes first, with the system's name and release and a note in parentheses.
  std::regex start(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO    agent: Mirtaven Print Agent v1\.0\.0 iniciando en Linux \S+ \(.+\)\n)");
  EXPECT_TRUE(std::regex_search(text, start)) << text;
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_THAT(read_file(data / "config.json"), HasSubstr("\"puerto\": 9876"));
  // The stderr copy holds the same lines.
  EXPECT_THAT(read_file(a.err), HasSubstr("Escuchando en http://localhost:"));

  ::kill(a.pid, SIGTERM);
  ASSERT_TRUE(a.wait_for_text(log, "Señal de cierre recibida"));
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(0, a.wait());
  text = read_file(log);
  std::size_t signals = 0;
  for (std::size_t p = 0; (p = text.find("Señal de cierre recibida", p)) != std::string::npos; ++p) ++signals;
  // The second signal comes after the first was handled: it is logged too, and stops nothing more.
  EXPECT_EQ(2u, signals);
  EXPECT_THAT(text, HasSubstr("INFO    agent: Mirtaven Print Agent detenido"));
}

TEST(Main, SigintStopsTheConsoleWaitWithStatusZero) {
  TempDir tmp;
  int port = free_port();
  Agent a({"--sin-bandeja", "--dir", tmp.path.string(), "--puerto", std::to_string(port)}, tmp.path);
  ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "Escuchando en"));
  auto start = std::chrono::steady_clock::now();
  ::kill(a.pid, SIGINT);
  EXPECT_EQ(0, a.wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_THAT(read_file(tmp.path / "agent.log"), HasSubstr("Señal de cierre recibida"));
}

TEST(Main, PortZeroAndEmptyDirMeanNoOverride) {
  TempDir tmp;
  int port = free_port();
  std::ofstream(tmp.path / "config.json") << "{\"puerto\": " << port << "}";
  // --dir "" behaves like no --dir: the data folder comes from the environment instead.
  setenv("MIRTAVEN_PRINT_AGENT_DIR", tmp.path.c_str(), 1);
  Agent a({"--sin-bandeja", "--dir", "", "--puerto", "0"}, tmp.path, /*keep_env_dir=*/true);
  unsetenv("MIRTAVEN_PRINT_AGENT_DIR");
  ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "Escuchando en")) << read_file(a.err);
  EXPECT_THAT(read_file(tmp.path / "agent.log"), HasSubstr("http://localhost:" + std::to_string(port) + "  "));
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(0, a.wait());
}

TEST(Main, ValuesThatBeginWithADashOrAreEmptyAfterEquals) {
  // "--puerto -5" is the value -5 (no usage error): the port can't be opened, which is the alert.
  {
    TempDir tmp;
    Agent a({"--sin-bandeja", "--dir", tmp.path.string(), "--puerto", "-5"}, tmp.path);
    EXPECT_EQ(1, a.wait());
    EXPECT_THAT(read_file(tmp.path / "agent.log"), HasSubstr("No se pudo abrir el puerto -5 ("));
    EXPECT_THAT(read_file(a.err), Not(HasSubstr("usage:")));
  }
  // "--dir=" is an empty value, which behaves like no --dir; "-" alone is a value too.
  {
    TempDir tmp;
    int port = free_port();
    setenv("MIRTAVEN_PRINT_AGENT_DIR", tmp.path.c_str(), 1);
    Agent a({"--sin-bandeja", "--dir", "-", "--dir=", "--puerto=" + std::to_string(port)}, tmp.path,
            /*keep_env_dir=*/true);
    unsetenv("MIRTAVEN_PRINT_AGENT_DIR");
    ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "Escuchando en")) << read_file(a.err);
    EXPECT_THAT(read_file(tmp.path / "agent.log"),
                HasSubstr("  (config: " + (tmp.path / "config.json").string() + ")"));
    ::kill(a.pid, SIGTERM);
    EXPECT_EQ(0, a.wait());
  }
}

TEST(Main, StopDuringStartUpStopsTheListenersOnceTheyOpen) {
  TempDir tmp;
  int port = free_port();
  // config.json as a FIFO holds start-up inside the settings load, with the signal reaction
  // already in place, until the test writes the settings.
  const fs::path fifo = tmp.path / "config.json";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  Agent a({"--sin-bandeja", "--dir", tmp.path.string(), "--puerto", std::to_string(port)}, tmp.path);
  ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "iniciando en")) << read_file(a.err);
  ::kill(a.pid, SIGTERM);
  ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "Señal de cierre recibida"));
  auto start = std::chrono::steady_clock::now();
  {
    std::ofstream(fifo) << "{}";
  }
  EXPECT_EQ(0, a.wait());
  // A listener left running would hold each of the two bounded joins for its full 3 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(read_file(tmp.path / "agent.log"), HasSubstr("Mirtaven Print Agent detenido"));
}

TEST(Main, OverridePortIsNotWrittenUntilASave) {
  TempDir tmp;
  int port = free_port();
  Agent a({"--sin-bandeja", "--dir", tmp.path.string(), "--puerto", std::to_string(port)}, tmp.path);
  ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "Escuchando en"));
  EXPECT_THAT(read_file(tmp.path / "config.json"), HasSubstr("\"puerto\": 9876,"));
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(0, a.wait());
}

TEST(Main, BusyPortAlertsAndExitsOne) {
  TempDir tmp;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(holder, 1));
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Agent a({"--sin-bandeja", "--dir", tmp.path.string(), "--puerto", std::to_string(port)}, tmp.path);
  EXPECT_EQ(1, a.wait());
  ::close(holder);
  std::string log = read_file(tmp.path / "agent.log");
  EXPECT_THAT(log, HasSubstr("iniciando en"));
  EXPECT_THAT(log, HasSubstr("ERROR   agent.main: No se pudo abrir el puerto " + std::to_string(port) +
                             " ([Errno 98] Address already in use).\n\nProbablemente Mirtaven Print Agent ya "
                             "está en ejecución (revisa el icono en la bandeja)."));
  EXPECT_THAT(log, Not(HasSubstr("Escuchando en")));
}

// Without a screen (offscreen, or a display platform with no display), the tray gives up at once
// with the warning and the agent serves in console mode until a signal stops it.
TEST(Main, WithoutAScreenTheTrayGivesWayToConsoleMode) {
  struct Case {
    const char* what;
    std::optional<std::string> platform;
  };
  const Case cases[] = {
      {"offscreen chosen by the user", "offscreen"},
      {"xcb with no display", "xcb"},
      {"the default platform with no display", std::nullopt},
      {"a platform that does not exist", "mirtaven-no-such-platform"},
  };
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    TempDir tmp;
    const int port = free_port();
    Agent a({"--dir", tmp.path.string(), "--puerto", std::to_string(port)}, tmp.path);
    ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "Escuchando en")) << read_file(a.err);
    ASSERT_TRUE(a.wait_for_text(tmp.path / "agent.log", "el agente sigue en modo consola")) << read_file(a.err);
    const std::string log = read_file(tmp.path / "agent.log");
    EXPECT_THAT(log, HasSubstr("WARNING agent.tray: Bandeja no disponible (no hay pantalla); el agente sigue en "
                               "modo consola\n"));
    EXPECT_THAT(log, Not(HasSubstr("Icono de bandeja activo")));
    ::kill(a.pid, SIGTERM);
    EXPECT_EQ(0, a.wait());
    EXPECT_THAT(read_file(tmp.path / "agent.log"), HasSubstr("Mirtaven Print Agent detenido"));
    EXPECT_EQ("", crash_marker(read_file(a.err))) << read_file(a.err);
  }
}

TEST(Main, WithoutStandardErrorEachLineIsLoggedOnce) {
  TempDir tmp;
  int port = free_port();
  Agent a({"--sin-bandeja", "--dir", tmp.path.string(), "--puerto", std::to_string(port)}, tmp.path,
          /*keep_env_dir=*/false, Stderr::closed);
  const fs::path log = tmp.path / "agent.log";
  ASSERT_TRUE(a.wait_for_text(log, "Escuchando en"));
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(0, a.wait());
  const std::string text = read_file(log);
  for (const char* line : {"iniciando en", "Escuchando en", "Señal de cierre recibida", "detenido"}) {
    SCOPED_TRACE(line);
    std::size_t count = 0;
    for (std::size_t p = 0; (p = text.find(line, p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(1u, count) << text;
  }
}

TEST(Main, AStandardErrorNobodyReadsAnyMoreNeverStopsTheAgent) {
  TempDir tmp;
  int port = free_port();
  Agent a({"--sin-bandeja", "--dir", tmp.path.string(), "--puerto", std::to_string(port)}, tmp.path,
          /*keep_env_dir=*/false, Stderr::pipe);
  ASSERT_GE(a.stderr_reader, 0);
  const fs::path log = tmp.path / "agent.log";
  ASSERT_TRUE(a.wait_for_text(log, "Escuchando en"));
  // The terminal or launcher that read the agent's output has gone: writing the copy of the next
  // record to standard error fails, and the agent goes on.
  ::close(a.stderr_reader);
  a.stderr_reader = -1;
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(0, a.wait());
  EXPECT_THAT(read_file(log), HasSubstr("Señal de cierre recibida"));
  EXPECT_THAT(read_file(log), HasSubstr("Mirtaven Print Agent detenido"));
}

}  // namespace
}  // namespace agent
