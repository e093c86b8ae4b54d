#pragma once
// Fixtures shared by the job, end-to-end and benchmark programs: PDF pages of rectangles and PNG
// pictures of black rectangles (written by the render fixtures' writers), a loopback TCP sink that
// stands in for a network receipt printer and notes when each connection came and went, and the
// real agent executable run as a child process (asked through the HTTP client of http_client.h),
// and the tickets it keeps in its data folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/json.h"
#include "agent/jobs/tickets.h"
#include "tests/build_paths.h"
#include "tests/http_client.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// The ticket kept under number `n` in the data folder `data_dir`; nothing when there is no such
// file or it holds no ticket.
inline std::optional<agent::KeptTicket> kept_ticket(const std::filesystem::path& data_dir, long long n) {
  const std::filesystem::path file = data_dir / "tickets" / agent::ticket_file_name(n);
  if (!std::filesystem::exists(file)) return std::nullopt;
  return agent::parse_ticket_file(agent::test::read_bytes(file));
}
// The stream of an ESC/POS ticket kept so.
inline std::optional<Bytes> kept_stream(const std::filesystem::path& data_dir, long long n) {
  const std::optional<agent::KeptTicket> t = kept_ticket(data_dir, n);
  if (!t || !t->pages.empty()) return std::nullopt;
  return t->stream;
}

// A filled rectangle on a PDF page, in points from the page's top-left corner, grey 0..1.
struct PdfRect {
  double x = 0, y = 0, w = 0, h = 0;
  double grey = 0;
};

struct PdfPage {
  double width_pt = 0, height_pt = 0;
  std::vector<PdfRect> rects;
};

// A PDF of filled rectangles, one page per entry, written by the render fixtures' PDF writer.
inline Bytes make_pdf(const std::vector<PdfPage>& pages) {
  auto num = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return std::string(text);
  };
  std::vector<render_fixtures::PdfPage> raw;
  for (const PdfPage& p : pages) {
    std::string content;
    for (const PdfRect& r : p.rects) {
      // PDF's origin is the bottom-left corner.
      content += num(r.grey) + " g " + num(r.x) + " " + num(p.height_pt - r.y - r.h) + " " + num(r.w) + " " +
                 num(r.h) + " re f\n";
    }
    raw.push_back({num(p.width_pt), num(p.height_pt), content, 0});
  }
  return render_fixtures::make_pdf(raw);
}

// A white RGB PNG with black rectangles (pixels, from the top-left corner; what lies outside the
// image is left out), deflated, written by the render fixtures' PNG writer.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
};
inline Bytes make_png(int width, int height, const std::vector<PixelRect>& black) {
  render_fixtures::PngSpec png{width, height, 2, 8, Bytes(static_cast<std::size_t>(width) * height * 3, 255), {}, {}, true};
  for (const PixelRect& r : black) {
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, height); ++y) {
      for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, width); ++x) {
        const auto at = png.samples.begin() + 3 * (static_cast<std::ptrdiff_t>(y) * width + x);
        std::fill(at, at + 3, 0);
      }
    }
  }
  return render_fixtures::make_png(png);
}

// The render fixtures' base64, under this namespace's name too.
using render_fixtures::base64;

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
inline int listen_loopback(int* port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "listen");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A network printer on the loopback interface. One thread polls the listening socket and every
// open connection, reads each connection to its end and notes when it was accepted and when the
// sender's end arrived. In each round it reads everything that has arrived before it accepts new
// connections, so a connection opened after another was closed is always seen in that order.
// With `reset_from` set, that connection (counted from 0) and every later one is reset at once;
// `rcvbuf` shrinks the receive buffers, and pause() stops reading, so a large ticket stalls its
// sender. Without `keep_data` only the byte count is kept.
class TcpSink {
 public:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int index = 0;  // in the order of acceptance
    Clock::time_point accepted;
    Clock::time_point closed;  // when the sender's end arrived
    Bytes data;
  };

  explicit TcpSink(int reset_from = -1, int rcvbuf = 0, bool keep_data = true)
      : reset_from_(reset_from), keep_data_(keep_data) {
    fd_ = listen_loopback(&port_, rcvbuf);
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpSink() {
    stop_ = true;
    thread_.join();
    for (Open& o : open_) ::close(o.fd);
    ::close(fd_);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  int port() const { return port_; }
  std::string destination() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  long long received() const { return received_; }
  void pause(bool paused) { paused_ = paused; }
  // The connections that have ended, in the order of acceptance.
  std::vector<Connection> connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Connection> all = done_;
    std::sort(all.begin(), all.end(),
              [](const Connection& a, const Connection& b) { return a.index < b.index; });
    return all;
  }
  // Waits until `count` connections have ended (at most 60 s).
  std::vector<Connection> wait_for(std::size_t count) const {
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < limit) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return connections();
  }
  // Waits until `count` connections have been accepted (at most 60 s).
  bool wait_accepted(int count) const {
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (accepted_ < count && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return accepted_ >= count;
  }

 private:
  struct Open {
    int fd = -1;
    Connection conn;
  };

  void loop() {
    std::vector<std::uint8_t> buf(262144);
    while (!stop_) {
      std::vector<pollfd> fds;
      const bool reading = !paused_;
      if (reading) {
        for (const Open& o : open_) fds.push_back({o.fd, POLLIN, 0});
      }
      fds.push_back({fd_, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      // Everything that has arrived on open connections first, their ends included.
      if (reading) {
        for (std::size_t i = 0; i < open_.size();) {
          bool ended = false;
          for (;;) {
            ssize_t n = ::recv(open_[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
              if (keep_data_) open_[i].conn.data.insert(open_[i].conn.data.end(), buf.begin(), buf.begin() + n);
              received_ += n;
              continue;
            }
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
          }
          if (!ended) {
            ++i;
            continue;
          }
          open_[i].conn.closed = Clock::now();
          ::close(open_[i].fd);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back(std::move(open_[i].conn));
          }
          open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (!(fds.back().revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Open o;
      o.fd = c;
      o.conn.index = accepted_;
      o.conn.accepted = Clock::now();
      if (reset_from_ >= 0 && accepted_ >= reset_from_) {
        // Counted before the reset: the client may see the reset, and its test may read the
        // count, before this thread runs again.
        ++accepted_;
        linger l{1, 0};  // close with RST
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
        continue;
      }
      open_.push_back(std::move(o));
      ++accepted_;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int reset_from_ = -1;
  bool keep_data_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<long long> received_{0};
  std::atomic<int> accepted_{0};
  std::vector<Open> open_;  // only the sink's thread touches it
  mutable std::mutex mutex_;
  std::vector<Connection> done_;  // guarded by mutex_
  std::thread thread_;
};

// Two jobs of `copies` copies each sent to `sink` at the same moment, after the `before`
// connections it already had: each connection arrives only after the one before it has closed,
// and the copies of one job follow each other (all of one ticket, then all of the other).
inline void expect_two_jobs_in_turn(const TcpSink& sink, std::size_t before, std::size_t copies) {
  auto got = sink.wait_for(before + 2 * copies);
  ASSERT_EQ(before + 2 * copies, got.size());
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i].accepted, got[i - 1].closed) << "connection " << i << " overlapped the one before";
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i < copies ? 0 : copies].data, got[i].data) << "connection " << i << " out of its job";
  }
  EXPECT_NE(got[0].data, got[copies].data);
}

// What a stopped agent left behind: its exit status (-1 when it had to be killed, 128 + the signal
// when one ended it) and everything it wrote on its console.
struct StopReport {
  int status = 0;
  std::string console;
  // For one that had to be killed: where its threads and children were just before.
  std::string where_it_hung;
};

// Each thread of a running process (its name, state and the kernel function it waits in) and each
// of its children, one a line.
inline std::string threads_and_children(pid_t pid) {
  std::string out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm = agent::test::read_file(t.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string state = agent::test::state_in(t.path() / "stat");
    out += "thread " + t.path().filename().string() + " " + comm + " " + (state.empty() ? "?" : state) + " in " +
           agent::test::read_file(t.path() / "wchan") + "\n";
  }
  for (const agent::test::ChildProcess& child : agent::test::children_of(pid)) {
    std::string args = child.cmdline;
    std::replace(args.begin(), args.end(), '\0', ' ');
    out += "child " + std::to_string(child.pid) + " " + child.state + " " + args + "\n";
  }
  return out;
}

// How a child ended: its exit status (-1 when it had to be killed, 128 + the signal when one
// ended it) and, for one killed, where its threads and children were just before.
struct Ended {
  int status = -1;
  std::string where_it_hung;
};

// waitpid's status as Ended counts it.
inline int exit_code(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// Waits up to `limit` for the child `pid` to end, and kills it when it has not.
inline Ended await_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Ended out;
  if (r == pid) {
    out.status = exit_code(wstatus);
    return out;
  }
  out.where_it_hung = threads_and_children(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  return out;
}

// Called with every agent that AgentProcess stops; the test program checks there that each one
// ended with status 0 and left no sign of a crash.
inline std::function<void(const StopReport&)>& on_agent_stopped() {
  static std::function<void(const StopReport&)> check;
  return check;
}

// How a user ends the agent. The Windows program (under Wine) is asked through its hidden window
// instead: once for SIGTERM and SIGINT, twice for two SIGTERMs.
enum class StopWay { sigterm, sigint, double_sigterm };

// The Windows program, when the tests run against it under Wine: MIRTAVEN_WINDOWS_AGENT names
// its .exe and MIRTAVEN_WINDOWS_CLOSER the helper that closes an agent's window. Nothing for the
// Linux program.
struct WindowsAgent {
  std::string exe;
  std::string closer;
};
inline std::optional<WindowsAgent> windows_agent() {
  const char* exe = std::getenv("MIRTAVEN_WINDOWS_AGENT");
  const char* closer = std::getenv("MIRTAVEN_WINDOWS_CLOSER");
  if (exe == nullptr || *exe == '\0' || closer == nullptr) return std::nullopt;
  return WindowsAgent{exe, closer};
}

// A path of this system as the program under test names it: itself for the Linux program; for
// the Windows one under Wine, on drive Z: (this system's "/") with backslashes.
inline std::string program_path(const std::filesystem::path& p) {
  if (!windows_agent()) return p.string();
  std::string out = "Z:" + p.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// A log file's text with the line ends of this system's program (CR LF on Windows) read as LF.
inline std::string with_lf_line_ends(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

// posix_spawnp, tried again when the machine is short of processes or memory for a moment
// (EAGAIN, ENOMEM): the error of the last try, 0 when the child runs.
inline int spawn(pid_t& pid, char* const* argv, const posix_spawn_file_actions_t* actions, char* const* envp) {
  posix_spawn_file_actions_t none;
  if (actions == nullptr) {
    posix_spawn_file_actions_init(&none);
    posix_spawn_file_actions_addclosefrom_np(&none, 3);
    actions = &none;
  }
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    error = posix_spawnp(&pid, argv[0], actions, nullptr, argv, envp);
    if (error != EAGAIN && error != ENOMEM) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (actions == &none) posix_spawn_file_actions_destroy(&none);
  return error;
}

// Whether a start of the Windows program that ended `after` it was spawned, with `wait_status`
// and `output` on its console, is to be made again: it ended in Wine's launcher before the program
// ran, within a moment, silent and without a signal (loading the program alone takes Wine far
// longer). The system did not run the program, as when a spawn is refused for a moment; such a
// start is said on the test's output here and made once more by the caller. Any other early end
// is the program's own and fails the test.
inline bool start_again_after_wine_launcher(std::chrono::steady_clock::duration after, int wait_status,
                                            const std::string& output) {
  if (after >= std::chrono::milliseconds(100) || WIFSIGNALED(wait_status) || !output.empty()) return false;
  std::fprintf(stderr, "wine ended %lld ms after its start, before the program ran (exit status %d); starting it again\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()),
               exit_code(wait_status));
  return true;
}

// Runs a program to its end (for the closer); its exit status, -1 when it could not run.
inline int run_to_end(std::vector<std::string> args) {
  std::vector<char*> argv = agent::test::c_strings(args);
  pid_t pid = -1;
  if (spawn(pid, argv.data(), nullptr, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks the Windows program listening on `port` (process `pid`) to stop as the installer does, by
// closing its hidden window; `twice` posts the request twice, a tenth of a second apart. What
// each closer ended with, comma-separated. A closer that saw no window of the agent (status 1)
// asked nothing of it: a busy Wine now and then starts one that way, and another is started while
// the agent runs, up to three in all.
inline std::string close_windows_agent(const WindowsAgent& windows, pid_t pid, int port, bool twice) {
  std::string closers;
  for (int closer = 0; closer < 3; ++closer) {
    const int closed = run_to_end({"wine", windows.closer, std::to_string(port), twice ? "2" : "1"});
    closers += (closers.empty() ? "" : ", ") + std::to_string(closed);
    const std::string state = agent::test::state_in("/proc/" + std::to_string(pid) + "/stat");
    if (closed != 1 || state.empty() || state == "Z") break;
  }
  return closers;
}

// The real agent executable, started with a fresh data folder, a free port and no tray icon,
// and stopped (SIGTERM, then SIGKILL after 10 s, 30 s under Wine) when the object goes. `env` adds or replaces
// environment variables of the child.
class AgentProcess {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;
    // The data folder to give --dir instead of the agent's own fresh one (which still holds the
    // console output).
    std::optional<std::filesystem::path> data_dir;
    // The Windows program under Wine (when the tests are told of it) or the Linux one; nothing:
    // the Windows one when told of it.
    std::optional<bool> windows;
  };

  explicit AgentProcess(const std::vector<std::pair<std::string, std::string>>& env = {})
      : AgentProcess(Options{env, std::nullopt, std::nullopt}) {}
  explicit AgentProcess(const Options& options)
      : data_dir_(options.data_dir.value_or(dir_.path)),
        windows_(options.windows.value_or(true) ? windows_agent() : std::nullopt) {
    // The port is claimed for this test and outside the range of outgoing connections, so an
    // agent that does not come up is a fault to see, not a start to try again; only a start that
    // Wine's launcher ended before the program ran is made once more.
    port_ = agent::test::free_port();
    for (int attempt = 0;; ++attempt) {
      const auto started = std::chrono::steady_clock::now();
      start(options.env);
      if (wait_ready()) return;
      const auto after = std::chrono::steady_clock::now() - started;
      if (!windows_ || !early_status_ || attempt == 1 ||
          !start_again_after_wine_launcher(after, *early_status_, console().substr(console_start_)))
        break;
    }
    const std::string how = early_status_ ? "it ended first, exit status " + std::to_string(exit_code(*early_status_))
                                          : "it did not listen in time";
    stop();
    throw std::runtime_error("the agent did not start on port " + std::to_string(port_) + " (" + how +
                             "); its console:\n" + console());
  }
  ~AgentProcess() { stop(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The data folder.
  const std::filesystem::path& dir() const { return data_dir_; }
  std::string log_text() const { return with_lf_line_ends(agent::test::read_file(data_dir_ / "agent.log")); }
  std::string console() const { return agent::test::read_file(dir_.path / "console.txt"); }
  // Ends the agent as a user's stop does; returns its exit status (-1 if it had to be killed).
  // Every stop is reported to on_agent_stopped.
  int stop(StopWay way = StopWay::sigterm) {
    if (pid_ <= 0) return status_;
    std::string closers;  // what each closer ended with, for a stop that fails
    if (const auto windows = windows_) {
      // A double stop is posted by one closer, so that the second request comes while the first
      // one stops the agent, however slowly Wine starts programs.
      closers = close_windows_agent(*windows, pid_, port_, way == StopWay::double_sigterm);
    } else {
      ::kill(pid_, way == StopWay::sigint ? SIGINT : SIGTERM);
      if (way == StopWay::double_sigterm) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(pid_, SIGTERM);
      }
    }
    // Wine ends a program seconds after the program itself is done when the machine is busy.
    const Ended ended = await_end(pid_, std::chrono::seconds(windows_ ? 30 : 10));
    status_ = ended.status;
    pid_ = -1;
    std::string where = ended.where_it_hung;
    if (!where.empty() && !closers.empty()) where += "the closers ended with " + closers + "\n";
    if (on_agent_stopped()) on_agent_stopped()(StopReport{status_, console(), where});
    return status_;
  }

 private:
  void start(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> replaced;
    for (const auto& [name, value] : env) replaced.push_back(name);
    std::vector<std::string> vars = agent::test::environment_without(replaced);
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp = agent::test::c_strings(vars);

    std::vector<std::string> args = {agent::test::agent_exe(), "--dir", data_dir_.string(), "--puerto",
                                     std::to_string(port_), "--sin-bandeja"};
    // Under Wine, a folder of this system is a folder of the program's too: its drive Z: is "/".
    if (const auto& windows = windows_) {
      args[0] = windows->exe;
      args.insert(args.begin(), "wine");
    }
    std::vector<char*> argv = agent::test::c_strings(args);

    const std::string out = (dir_.path / "console.txt").string();
    console_start_ = console().size();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Nothing of this program but 0-2 reaches the child: a socket another thread holds bound for a
    // moment would stay bound in the child and keep that port from the next agent.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = spawn(pid_, argv.data(), &actions, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), std::string("posix_spawn ") + argv[0]);
  }

  bool wait_ready() {
    early_status_.reset();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(windows_ ? 60 : 20);
    while (std::chrono::steady_clock::now() < limit) {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        early_status_ = wstatus;
        pid_ = -1;
        return false;
      }
      // The port could not be opened: the Windows program says so in a message box and waits
      // for a click, so it is ended here.
      if (console().find("No se pudo abrir el puerto", console_start_) != std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wstatus, 0);
        pid_ = -1;
        return false;
      }
      try {
        if (http(port_, "GET", "/health").status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  agent::test::TempDir dir_{"mirtaven-agent-"};
  std::filesystem::path data_dir_;
  std::optional<WindowsAgent> windows_;
  int port_ = 0;
  std::size_t console_start_ = 0;  // where this start's output begins in the console file
  std::optional<int> early_status_;  // the wait status of a start that ended before it listened
  pid_t pid_ = -1;
  int status_ = -1;
};

// Changes the settings of a running agent through its page's route; the settings it answers.
inline agent::Json configure(const AgentProcess& agent, const agent::Json& changes) {
  const HttpAnswer a = post_json(agent.port(), "/config", changes);
  EXPECT_EQ(200, a.status) << a.body;
  return a.json();
}

}  // namespace fixtures
