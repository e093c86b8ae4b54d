#include "agent/os.h"

#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace agent {

Os current_os() {
  static const Os os = [] {
    utsname u{};
    if (::uname(&u) == 0 && std::string_view(u.sysname) == "Darwin") return Os::macos;
    return Os::linux;
  }();
  return os;
}

std::string os_name() {
  utsname u{};
  return ::uname(&u) == 0 ? u.sysname : "Unknown";
}

std::string os_release() {
  utsname u{};
  return ::uname(&u) == 0 ? u.release : "";
}

EnvVars current_env() {
  EnvVars env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool install_stop_signals(std::function<void()> on_signal) {
  // Block the two signals in this thread before any other thread exists, so every later thread
  // inherits the mask and only the waiting thread below receives them: the reaction then runs as
  // ordinary code, not inside an asynchronous signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  std::thread([set, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      try {
        on_signal();
      } catch (...) {
      }
    }
  }).detach();
  return true;
}

void show_error_box(const std::string&, const std::string&) {}

std::optional<std::string> open_with_default_app(const std::string& path) {
  return start_detached({current_os() == Os::macos ? "open" : "xdg-open", path});
}

std::string error_text(int code) { return "[Errno " + std::to_string(code) + "] " + std::strerror(code); }

}  // namespace agent
