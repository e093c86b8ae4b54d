// Render workers on POSIX systems: posix_spawn with two pipes and a sealed memfd for page images
// (the worker's descriptor 3); inside the worker, the parent-death signal, RLIMIT_AS and a seccomp
// filter (libseccomp).
#include "agent/os/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "agent/os/os.h"
#include "agent/os/fd_posix.h"

extern char** environ;

namespace agent {

namespace {

using Clock = WorkerProcess::Clock;

// The sanitizers reserve terabytes of address space for their shadow memory, so a limit on the
// address space can't be set in their builds; the limit on a worker's memory is left out there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif
constexpr bool ADDRESS_SPACE_LIMITS_WORK = !SANITIZED_BUILD;
// The leak checker of those builds stops the worker's threads with ptrace at exit, so the
// sandbox leaves ptrace to them; the program that ships denies it.
constexpr bool PTRACE_DENIED = !SANITIZED_BUILD;

int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

std::string ended_text(int status) {
  if (WIFEXITED(status)) return "el código " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    return "la señal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "un estado " + std::to_string(status);
}

// The descriptor the worker finds its page memory at.
constexpr int PAGE_AREA_FD = 3;

// A mapping of the page memory, unmapped with its owner.
struct Mapping {
  void* at = MAP_FAILED;
  std::size_t size = 0;
  Mapping() = default;
  Mapping(int fd, int prot) : size(SHARED_PAGE_BYTES) {
    at = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) size = 0;
  }
  Mapping(Mapping&& o) noexcept : at(std::exchange(o.at, MAP_FAILED)), size(std::exchange(o.size, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
  std::span<std::uint8_t> bytes() const {
    if (at == MAP_FAILED) return {};
    return {static_cast<std::uint8_t*>(at), size};
  }
};

// Page memory for one worker: a memfd of SHARED_PAGE_BYTES that neither side can shrink or grow
// (a worker that shrank it would make the agent's reads fault). -1 when the system has none.
int make_page_memory() {
  Fd fd(::memfd_create("mirtaven-pages", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.fd < 0) return -1;
  if (::ftruncate(fd.fd, static_cast<off_t>(SHARED_PAGE_BYTES)) != 0 ||
      ::fcntl(fd.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return -1;
  }
  return fd.release();
}

class PosixWorker final : public WorkerProcess {
 public:
  PosixWorker(pid_t pid, int to_worker, int from_worker, int page_memory, Mapping pages)
      : pid_(pid), to_(to_worker), from_(from_worker), page_memory_(page_memory), pages_(std::move(pages)) {}
  ~PosixWorker() override { kill(); }

  bool write_all(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(to_.fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;  // EPIPE: the worker's end is closed
      }
    }
    return true;
  }

  Read read_exact(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    std::size_t done = 0;
    while (done < out.size()) {
      pollfd p{from_.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, poll_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Read::timed_out;
      if (ready < 0) return Read::ended;
      const ssize_t n = ::read(from_.fd, out.data() + done, out.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return Read::ended;
      }
    }
    return Read::ok;
  }

  bool running() override {
    if (ended_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  bool input_unread() override {
    int unread = 0;  // what the pipe still holds; the worker's end may be gone
    return to_.fd >= 0 && ::ioctl(to_.fd, FIONREAD, &unread) == 0 && unread > 0;
  }

  bool stopped() override {
    if (ended_) return false;
    if (stopped_) return true;
    int status = 0;
    // The system tells a stop once: it is remembered.
    if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_) {
      if (WIFSTOPPED(status)) {
        stopped_ = true;
      } else {
        ended_ = true;
        status_ = status;
      }
    }
    return stopped_;
  }

  void kill() override {
    if (ended_) return;
    ::kill(pid_, SIGKILL);  // also ends a stopped process
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    status_ = status;
    to_.reset();
    from_.reset();
  }

  void signal_end() override {
    if (!ended_.load()) ::kill(pid_, SIGKILL);
  }

  std::optional<std::string> how_it_ended() override {
    if (running()) return std::nullopt;
    return ended_text(status_);
  }

  long pid() const override { return pid_; }

  std::span<const std::uint8_t> page_area() const override { return pages_.bytes(); }

  void release_page_area() override {
    // The memory of both sides at once: the pages read as zeros until the worker writes again.
    if (page_memory_.fd >= 0) {
      (void)::fallocate(page_memory_.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                        static_cast<off_t>(SHARED_PAGE_BYTES));
    }
  }

 private:
  pid_t pid_;
  Fd to_, from_;
  Fd page_memory_;
  Mapping pages_;
  std::atomic<bool> ended_{false};  // reaped; set by the thread that uses the worker
  bool stopped_ = false;            // seen stopped; by the thread that uses the worker
  int status_ = 0;
};

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::string& program, std::uint64_t memory_limit) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd out_read(out[0]), out_write(out[1]);
  // A page image is a megabyte or more: a pipe that holds one (as far as the system lets an
  // ordinary user) takes it in a few writes instead of one wake-up every 64 KiB. A refusal only
  // costs speed.
  for (const int fd : {in_write.fd, out_write.fd}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  Fd page_memory(make_page_memory());
  Mapping pages = page_memory.fd >= 0 ? Mapping(page_memory.fd, PROT_READ) : Mapping();
  if (!pages.bytes().empty()) posix_spawn_file_actions_adddup2(&actions, page_memory.fd, PAGE_AREA_FD);
  // Nothing else of the agent's: a client connection or the listening socket held open by a
  // worker would keep answers from ending and the port from being freed.
  posix_spawn_file_actions_addclosefrom_np(&actions, PAGE_AREA_FD + 1);
  // Default signal dispositions and no blocked signals (the agent blocks its stop signals), and a
  // process group of its own, so a Ctrl+C in the agent's terminal reaches the agent, which then
  // ends its workers itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string limit = std::to_string(memory_limit);
  std::string arg0 = program, arg1 = WORKER_ARGUMENT;
  char* argv[] = {arg0.data(), arg1.data(), limit.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), program);
  const int memory = pages.bytes().empty() ? -1 : page_memory.release();
  return std::make_unique<PosixWorker>(pid, in_write.release(), out_read.release(), memory, std::move(pages));
}

std::span<std::uint8_t> open_worker_page_area(int, char**) {
  // Descriptor 3 is the agent's page memory when it is a memfd of the size agreed on, sealed
  // against shrinking; anything else there is left alone.
  struct stat st {};
  if (::fstat(PAGE_AREA_FD, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(SHARED_PAGE_BYTES)) {
    return {};
  }
  const int seals = ::fcntl(PAGE_AREA_FD, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return {};
  static const Mapping pages(PAGE_AREA_FD, PROT_READ | PROT_WRITE);  // for the worker's life
  return pages.bytes();
}

void prepare_worker_process(std::uint64_t memory_limit) {
  // Ended with the agent: no worker outlives it, even when the agent itself is killed.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::raise(SIGKILL);  // the agent went before the signal was set
  if (ADDRESS_SPACE_LIMITS_WORK && memory_limit > 0) {
    const rlimit limit{memory_limit, memory_limit};
    ::setrlimit(RLIMIT_AS, &limit);
  }
}

bool enter_worker_sandbox() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  bool ok = true;
  const auto deny = [&](int syscall, int error, std::initializer_list<scmp_arg_cmp> args = {}) {
    if (syscall < 0) return;  // a call this system does not have
    const int rc = ::seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), syscall,
                                            static_cast<unsigned>(args.size()), args.begin());
    if (rc != 0) ok = false;
  };
  // No network.
  for (int sc : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                 SCMP_SYS(accept), SCMP_SYS(accept4)}) {
    deny(sc, EPERM);
  }
  // No programs and no new processes. A clone that shares the address space (a thread, or the
  // tracer of a leak checker) is allowed: it can do nothing the worker can't, since exec is denied.
  for (int sc : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork)}) deny(sc, EPERM);
  if (PTRACE_DENIED) deny(SCMP_SYS(ptrace), EPERM);
  deny(SCMP_SYS(clone), EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_VM, 0)});
  deny(SCMP_SYS(clone3), ENOSYS);  // its flags can't be inspected; glibc then falls back to clone
  // No file opened for writing, created, removed, renamed or changed.
  for (int flag : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND}) {
    const auto f = static_cast<scmp_datum_t>(flag);
    deny(SCMP_SYS(open), EACCES, {SCMP_A1(SCMP_CMP_MASKED_EQ, f, f)});
    deny(SCMP_SYS(openat), EACCES, {SCMP_A2(SCMP_CMP_MASKED_EQ, f, f)});
  }
  for (int sc : {SCMP_SYS(creat), SCMP_SYS(openat2), SCMP_SYS(open_by_handle_at), SCMP_SYS(unlink),
                 SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(mkdir),
                 SCMP_SYS(mkdirat), SCMP_SYS(rmdir), SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink),
                 SCMP_SYS(symlinkat), SCMP_SYS(truncate), SCMP_SYS(chmod), SCMP_SYS(fchmodat), SCMP_SYS(chown),
                 SCMP_SYS(lchown), SCMP_SYS(fchownat), SCMP_SYS(mknod), SCMP_SYS(mknodat), SCMP_SYS(mount),
                 SCMP_SYS(umount2), SCMP_SYS(setrlimit), SCMP_SYS(prlimit64), SCMP_SYS(ftruncate),
                 SCMP_SYS(fallocate)}) {
    deny(sc, EACCES);
  }
  // The filter can't be lifted, and no later program gains privileges.
  ok = ok && ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 1) == 0 && ::seccomp_load(ctx) == 0;
  ::seccomp_release(ctx);
  return ok;
}

namespace {

// All of `bytes` through `io` (read or write on `fd`), resuming after signals; false when the other
// end is gone or fails first.
template <typename Io, typename Byte>
bool whole(Io io, int fd, std::span<Byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = io(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void await_request(std::chrono::milliseconds idle) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int ready = -1;
  do {
    ready = ::poll(&p, 1, static_cast<int>(idle.count()));
  } while (ready < 0 && errno == EINTR);
  // The heap keeps what the last pages needed (a rendered page alone is megabytes).
  if (ready == 0) release_free_memory();
}

bool read_stdin(std::span<std::uint8_t> out) { return whole(::read, STDIN_FILENO, out); }

bool write_stdout(std::span<const std::uint8_t> data) { return whole(::write, STDOUT_FILENO, data); }

std::vector<std::string> try_forbidden_calls() {
  std::vector<std::string> lines;
  const auto outcome = [&](const char* what, bool worked) {
    lines.push_back(std::string(what) + ": " + (worked ? "allowed" : "refused (" + std::string(std::strerror(errno)) + ")"));
  };
  {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    outcome("socket", s >= 0);
    if (s >= 0) ::close(s);
  }
  {
    const int f = ::open("/tmp/mirtaven-worker-write-test", O_WRONLY | O_CREAT, 0600);
    outcome("open for writing", f >= 0);
    if (f >= 0) {
      ::close(f);
      ::unlink("/tmp/mirtaven-worker-write-test");
    }
  }
  {
    const pid_t child = ::fork();
    if (child == 0) ::raise(SIGKILL);  // had the fork gone through, the child ends at once
    outcome("fork", child > 0);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
  {
    char true_program[] = "/bin/true";
    char* const argv[] = {true_program, nullptr};
    ::execve(true_program, argv, environ);  // returns only when refused
    outcome("exec", false);
  }
  {
    const int f = ::open("/proc/self/status", O_RDONLY);
    outcome("open for reading", f >= 0);
    if (f >= 0) ::close(f);
  }
  return lines;
}

}  // namespace agent
