#include "agent/os/os.h"

#include <fcntl.h>
#include <locale.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

#include "agent/os/fd_posix.h"
#include "agent/base/text.h"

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

std::string executable_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

namespace {

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, failure_category(), "pipe");
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Only the three standard streams go to the child. The agent's sockets are not opened
  // close-on-exec, and a program that kept one (a browser started from the tray, an lp that
  // lingers) would hold client connections open and keep the port bound after the agent ends.
  void close_the_agents_files() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
  // The child starts with the default signal dispositions and an empty mask: the agent blocks
  // SIGINT and SIGTERM in every thread, and a child must not inherit that.
  void default_signals() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void wait_for(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          StopSource* stop) {
  if (argv.empty()) throw std::system_error(EINVAL, failure_category(), "run_process");
  Pipe out;
  Pipe err;
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) throw std::system_error(errno, failure_category(), "/dev/null");

  SpawnSetup setup;
  setup.default_signals();
  // Its own process group, so that the time limit ends the command together with anything it
  // started (a script's children would otherwise keep the pipes open).
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_adddup2(&setup.actions, null_in.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.fd, STDERR_FILENO);
  setup.close_the_agents_files();

  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc == ENOENT) return ProcessResult{ProcessResult::Outcome::missing, 0, {}, {}};
  if (rc != 0) throw std::system_error(rc, failure_category(), argv[0]);
  out.write.reset();
  err.write.reset();
  null_in.reset();
  // The stop ends the command's whole group, as the limit does. Dropped before the command is
  // reaped, while its process group can't be anyone else's.
  std::optional<StopSource::Hook> hook(hook_stop(stop, [pid] { ::kill(-pid, SIGKILL); }));
  const auto was_stopped = [stop] { return stop && stop->stopped(); };

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, timed_out = false;
  std::array<char, 8192> buf;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.read.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err.read.fd, POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      hook.reset();
      ::kill(-pid, SIGKILL);
      int status = 0;
      wait_for(pid, &status);
      throw std::system_error(e, failure_category(), "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out.read.fd;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        (is_out ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }

  int status = 0;
  const auto end_it = [&](ProcessResult::Outcome outcome) {
    hook.reset();
    ::kill(-pid, SIGKILL);
    wait_for(pid, &status);
    result.outcome = outcome;
    return result;
  };
  if (timed_out) return end_it(was_stopped() ? ProcessResult::Outcome::stopped : ProcessResult::Outcome::timed_out);
  // Both pipes are closed, but the process may still be running (it closed them itself): the
  // limit covers its exit as well. It is only looked at here, and reaped below.
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) break;
    if (rc < 0 && errno != EINTR) {
      const int e = errno;
      hook.reset();
      throw std::system_error(e, failure_category(), "waitid");
    }
    if (std::chrono::steady_clock::now() >= deadline) return end_it(ProcessResult::Outcome::timed_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  hook.reset();
  wait_for(pid, &status);
  if (was_stopped()) {
    result.outcome = ProcessResult::Outcome::stopped;
    return result;
  }
  result.outcome = ProcessResult::Outcome::exited;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

// Where `name` would be started from: itself when it holds a slash, else the first executable
// file of that name on PATH. The errno of the failure otherwise, as the system's own lookup gives.
int find_program(const std::string& name, std::string& found) {
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string::npos) {
    found = name;
    return ::access(name.c_str(), X_OK) == 0 ? 0 : errno;
  }
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  int failure = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        return 0;
      }
      failure = EACCES;
    }
    if (end == std::string::npos) return failure;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return error_text(EINVAL);
  std::string program;
  if (const int e = find_program(argv[0], program); e != 0) return error_text(e) + ": '" + argv[0] + "'";
  SpawnSetup setup;
  setup.default_signals();
  // A session of its own, away from the agent's terminal, with no standard streams of the agent:
  // an opened viewer or browser must not hold the agent's output open.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  setup.close_the_agents_files();
  // A shell starts the program in the background and ends at once: the program is then no child
  // of the agent's, which has nothing to reap however long it runs. Its name and arguments reach
  // the shell as positional parameters, never as script text.
  std::vector<std::string> shell = {"/bin/sh", "-c", "\"$0\" \"$@\" &", program};
  shell.insert(shell.end(), argv.begin() + 1, argv.end());
  auto args = c_argv(shell);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return error_text(rc) + ": '" + argv[0] + "'";
  int status = 0;
  wait_for(pid, &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return error_text(ECHILD) + ": '" + argv[0] + "'";
  return std::nullopt;
}

namespace {

// The thread that takes SIGINT and SIGTERM, which every other thread blocks.
class SignalWaiter final : public Installed {
 public:
  SignalWaiter(sigset_t set, std::function<void()> on_signal)
      : set_(set), thread_([this, on_signal = std::move(on_signal)] { wait(on_signal); }) {}

  ~SignalWaiter() override {
    ending_ = true;
    // Aimed at this thread alone, which takes it as the sign to end.
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void wait(const std::function<void()>& on_signal) {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set_, &sig) != 0) continue;
      if (ending_) return;
      try {
        on_signal();
      } catch (...) {
        // The reaction logs its own failures; the next signal is still taken.
      }
    }
  }

  sigset_t set_;
  std::atomic<bool> ending_{false};
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace

std::unique_ptr<Installed> install_stop_signals(std::function<void()> on_signal) {
  // Block the two signals in this thread before any other thread exists, so every later thread
  // inherits the mask and only the waiting thread below receives them: the reaction then runs as
  // ordinary code, not inside an asynchronous signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return nullptr;
  return std::make_unique<SignalWaiter>(set, std::move(on_signal));
}

void show_error_box(const std::string&, const std::string&) {}

std::unique_ptr<Installed> listen_for_stop_requests(const std::string&, std::string&) {
  return nullptr;  // SIGTERM and SIGINT serve here
}

void attach_to_console() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> open_with_default_app(const std::string& path) {
  return start_detached({current_os() == Os::macos ? "open" : "xdg-open", path});
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

bool has_standard_error() { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void return_large_blocks_at_once() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int sync_to_disk(std::FILE* file) {
  while (::fsync(::fileno(file)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string failure_text(int code) {
  struct Words {
    int code;
    const char* words;
  };
  // The faults a printer's road meets: the network, device nodes, files and programs. The same
  // words as the Windows codes of the same meaning (_windows_failure_words).
  static constexpr Words WORDS[] = {
      {ECONNREFUSED, "conexión rechazada (nada escucha en ese puerto)"},
      {ETIMEDOUT, "se agotó el tiempo de espera"},
      {EHOSTUNREACH, "el equipo no es alcanzable"},
      {ENETUNREACH, "la red no es alcanzable"},
      {ENETDOWN, "la red no está disponible"},
      {EHOSTDOWN, "el equipo está apagado o fuera de la red"},
      {ECONNRESET, "se cortó la conexión"},
      {ECONNABORTED, "se cortó la conexión"},
      {EPIPE, "se cortó la conexión"},
      {ENOTCONN, "la conexión no está establecida"},
      {EADDRNOTAVAIL, "la dirección no está disponible en este equipo"},
      {EAFNOSUPPORT, "este equipo no admite ese tipo de dirección"},
      {ENOENT, "no existe el archivo o la carpeta"},
      {ENOTDIR, "una parte de la ruta no es una carpeta"},
      {EISDIR, "es una carpeta"},
      {EACCES, "permiso denegado"},
      {EPERM, "operación no permitida"},
      {EROFS, "el sistema de archivos es de solo lectura"},
      {ENODEV, "el dispositivo no está disponible"},
      {ENXIO, "el dispositivo no está conectado"},
      {EBUSY, "el dispositivo está ocupado"},
      {EIO, "error de entrada/salida del dispositivo"},
      {ENOSPC, "no queda espacio en el dispositivo"},
      {EDQUOT, "se superó la cuota de disco"},
      {EFBIG, "el archivo es demasiado grande"},
      {EAGAIN, "el recurso no está disponible por ahora"},
      {EINTR, "la operación se interrumpió"},
      {EMFILE, "hay demasiados archivos abiertos"},
      {ENFILE, "hay demasiados archivos abiertos en el sistema"},
      {ENOMEM, "no hay memoria suficiente"},
      {ENOBUFS, "no hay memoria suficiente"},
      {ENAMETOOLONG, "el nombre es demasiado largo"},
      {ELOOP, "demasiados enlaces simbólicos"},
      {ENOEXEC, "no es un programa que se pueda ejecutar"},
      {EINVAL, "argumento no válido"},
  };
  for (const Words& w : WORDS) {
    if (w.code == code) return w.words;
  }
  return error_text(code);
}

std::string error_text(int code) {
  // The system's own words in the user's language (LC_ALL, LC_MESSAGES, LANG), as the system's
  // tools say them; the C locale's where that locale is not installed.
  static const locale_t user = [] {
    locale_t l = ::newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : ::newlocale(LC_MESSAGES_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  std::string text = user != static_cast<locale_t>(nullptr) ? ::strerror_l(code, user) : std::strerror(code);
  // A locale of another character set than UTF-8 can't be passed on in JSON and the log.
  if (!is_valid_utf8(text)) text = std::strerror(code);
  return "[Errno " + std::to_string(code) + "] " + text;
}

}  // namespace agent
