#pragma once
// Small helpers the test and benchmark programs share: a temporary folder removed at scope end,
// whole-file reads and writes, loopback ports, an environment variable set for one scope, the
// pieces of a child's command line and environment, pixel counts on page images, and the message
// of the payload error a call throws.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/base/errors.h"
#include "agent/render/render.h"

extern char** environ;

namespace agent::test {

// The temporary folder as the program found it, before any test points TMPDIR elsewhere.
inline const std::filesystem::path SYSTEM_TEMP = std::filesystem::temp_directory_path();

// A fresh folder under SYSTEM_TEMP, removed with everything in it when the object goes (a test
// may have taken the owner's rights away from it; they are given back first).
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(const std::string& prefix = "agent-test-") {
    std::string tmpl = (SYSTEM_TEMP / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A name in /dev/shm, a folder that anyone may write and that a device destination ("/dev/…")
// can name, that nothing holds yet; whatever a test left there under it is removed when the
// object goes. `exists` is false where the system has no /dev/shm.
struct DevShmName {
  std::filesystem::path path;
  bool exists = std::filesystem::is_directory("/dev/shm");

  explicit DevShmName(const std::string& tag) {
    static std::atomic<int> serial{0};
    path =
        "/dev/shm/mirtaven-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" + tag;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  ~DevShmName() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  DevShmName(const DevShmName&) = delete;
  DevShmName& operator=(const DevShmName&) = delete;
};

// The whole file into `Bytes` (a string or a byte vector); empty when it cannot be opened, and
// what was read so far when a read fails (a /proc file of a process that ended meanwhile: the
// streams' iterators would throw there).
template <typename Bytes>
Bytes read_whole(const std::filesystem::path& p) {
  Bytes out;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char chunk[16384];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return out;
}

// The whole file as text; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) { return read_whole<std::string>(p); }

// The whole file as bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  return read_whole<std::vector<std::uint8_t>>(p);
}

// The fields of a /proc stat file from the third on (after the name in parentheses, which may
// hold spaces): [0] the state, [11] and [12] utime and stime, [36] the processor it last ran on.
// Empty once the process is gone.
inline std::vector<std::string> stat_fields(const std::filesystem::path& stat_file) {
  const std::string stat = read_file(stat_file);
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

// The state letter (R, S, T, Z...) that a /proc stat file gives; empty once the process is gone.
inline std::string state_in(const std::filesystem::path& stat_file) {
  const std::vector<std::string> fields = stat_fields(stat_file);
  return fields.empty() ? std::string() : fields[0];
}

// A running child of `parent` as /proc shows it.
struct ChildProcess {
  pid_t pid = 0;
  std::string state;    // R, S, T, Z...
  std::string cmdline;  // its arguments, NUL-separated
};

// The children of `parent` that its threads have now (/proc/PID/task/TID/children); one that ends
// while it is read is left out.
inline std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::istringstream ids(read_file(task.path() / "children"));
    for (pid_t pid; ids >> pid;) {
      const std::filesystem::path proc = "/proc/" + std::to_string(pid);
      ChildProcess child{pid, state_in(proc / "stat"), read_file(proc / "cmdline")};
      if (!child.state.empty()) found.push_back(std::move(child));
    }
  }
  return found;
}

// Replaces the file's content with `content`.
inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A socket bound to a loopback address (and listening, with `listen_too`); `wanted` 0 picks a
// free port. `port` is -1 when the wanted one could not be bound.
struct HeldPort {
  int fd = -1;
  int port = 0;

  HeldPort(bool v6, int wanted, bool listen_too = true) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<std::uint16_t>(wanted));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) port = -1;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(wanted));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) port = -1;
    }
    if (port == 0) {
      if (listen_too) ::listen(fd, 16);
      sockaddr_storage s{};
      socklen_t len = sizeof s;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
      port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

// The ports the kernel hands out to outgoing connections (net.ipv4.ip_local_port_range): an
// agent told to listen on one of them can find it taken by another test's client connection.
inline std::pair<int, int> ephemeral_ports() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && 0 < low && low <= high && high <= 65535) return {low, high};
  return {32768, 60999};
}

// Where the test programs and scripts of every run on this machine claim the ports they hand to
// the programs they start: a port is claimed while its file here is locked (flock), and the
// lock goes with the process that took it, however it ends. tests/lib/ports.sh takes the
// same locks.
inline const std::filesystem::path PORT_CLAIMS = "/tmp/mirtaven-test-ports";

// A port for a program to listen on: outside the ephemeral range, free on both loopback
// addresses right now, and claimed for the rest of this process, so that no other test of any
// run on this machine is given it meanwhile.
inline int free_port() {
  static std::mutex mutex;
  static std::vector<int> claims;  // the open, locked claim files; closed when the process ends
  std::lock_guard lock(mutex);
  const auto [low, high] = ephemeral_ports();
  // The candidates: from 10000 up to the range, then above it.
  std::vector<std::pair<int, int>> spans;
  if (low > 10000) spans.emplace_back(10000, low - 1);
  if (high < 65535) spans.emplace_back(high + 1, 65535);
  int total = 0;
  for (auto [a, b] : spans) total += b - a + 1;
  if (total == 0) throw std::runtime_error("free_port: no port outside the ephemeral range");
  std::error_code ec;
  std::filesystem::create_directories(PORT_CLAIMS, ec);
  ::chmod(PORT_CLAIMS.c_str(), 01777);
  static std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                              static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 2000; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    int k = static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(total));
    int port = 0;
    for (auto [a, b] : spans) {
      if (k <= b - a) {
        port = a + k;
        break;
      }
      k -= b - a + 1;
    }
    const std::string claim = (PORT_CLAIMS / std::to_string(port)).string();
    const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    ::fchmod(fd, 0666);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (HeldPort(false, port, false).port == port && HeldPort(true, port, false).port == port) {
      claims.push_back(fd);
      return port;
    }
    ::close(fd);
  }
  throw std::runtime_error("free_port: no free port found");
}

// Sets an environment variable (or removes it, for nullopt) for one scope and puts the old
// value back when the object goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A folder of stand-in commands put on PATH: first, before the system's folders, or alone.
struct StandIns {
  TempDir dir;
  std::optional<ScopedEnv> path;
  explicit StandIns(bool alone = false) {
    path.emplace("PATH", alone ? dir.path.string() : dir.path.string() + ":/usr/bin:/bin");
  }
  void add(const std::string& name, const std::string& body) {
    const std::filesystem::path p = dir.path / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
  }
};

// This process's environment as NAME=value texts, less the variables named in `dropped`.
inline std::vector<std::string> environment_without(const std::vector<std::string>& dropped) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool drop = false;
    for (const std::string& name : dropped) drop = drop || (v.starts_with(name) && v.substr(name.size()).starts_with('='));
    if (!drop) vars.emplace_back(v);
  }
  return vars;
}

// Pointers to `texts` ending in a null, as posix_spawn takes its arguments and environment;
// valid while `texts` lives unchanged.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The first sign in a program's standard error that it crashed or that a sanitizer reported a
// fault (the sanitizers' reports, glibc's heap checks, an abort, an uncaught exception); "" when
// there is none.
inline std::string crash_marker(std::string_view err) {
  static constexpr std::string_view MARKERS[] = {
      "AddressSanitizer", "LeakSanitizer",     "UndefinedBehaviorSanitizer", "ThreadSanitizer",
      "runtime error:",   "SUMMARY: ",         "corrupted",                  "double free",
      "free(): ",         "malloc(): ",        "Aborted",                    "Segmentation fault",
      "core dumped",      "terminate called",  "pure virtual method called", "stack smashing",
  };
  for (std::string_view m : MARKERS) {
    if (err.find(m) != std::string_view::npos) return std::string(m);
  }
  return "";
}

// A page image of `width` x `height` pixels, all of the grey `grey`.
inline PageImage filled(int width, int height, std::uint8_t grey) {
  PageImage img;
  img.width = width;
  img.height = height;
  img.pixels.assign(static_cast<std::size_t>(width) * height, grey);
  return img;
}

// The grey value (0 black .. 255 white) of one pixel.
inline int grey_at(const PageImage& img, int x, int y) {
  return img.pixels[static_cast<std::size_t>(y) * img.width + x];
}

// Black pixels in the rectangle [x0, x1) x [y0, y1).
inline int black_in(const PageImage& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += grey_at(img, x, y) == 0;
  }
  return n;
}

// Smallest and largest grey value in the rectangle [x0, x1) x [y0, y1).
inline std::pair<int, int> range_in(const PageImage& img, int x0, int y0, int x1, int y1) {
  int lo = 255, hi = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      lo = std::min(lo, grey_at(img, x, y));
      hi = std::max(hi, grey_at(img, x, y));
    }
  }
  return {lo, hi};
}

// The message of the PayloadError that `f` throws; another exception's message after "not a
// PayloadError: ", and "no error" when it throws nothing.
inline std::string payload_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const PayloadError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a PayloadError: ") + e.what();
  }
  return "no error";
}

}  // namespace agent::test
