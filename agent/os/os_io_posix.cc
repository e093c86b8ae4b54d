// Temporary files and the TCP client of os.h on POSIX systems.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/os/os.h"
#include "agent/os/fd_posix.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfo {
  addrinfo* list = nullptr;
  AddrInfo() = default;
  AddrInfo(const AddrInfo&) = delete;
  AddrInfo& operator=(const AddrInfo&) = delete;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Waits until `fd` is writable or the deadline passes; false on timeout. Returns the poll error
// through `error`.
bool wait_writable(int fd, Clock::time_point deadline, int& error) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, poll_ms(deadline));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      error = errno;
      return true;
    }
  }
}

// Ends the waits on socket `s` (a connection attempt, a send) when `stop` stops: the shutdown
// wakes them. Dropped before the socket is closed.
StopSource::Hook hook_socket(StopSource* stop, int s) {
  return hook_stop(stop, [s] { ::shutdown(s, SHUT_RDWR); });
}

bool stopped(const StopSource* stop) { return stop && stop->stopped(); }

// One connection attempt; the connected socket, or the failure's description.
std::optional<std::string> connect_one(const addrinfo& ai, std::chrono::milliseconds limit, int& out_fd,
                                       StopSource* stop) {
  int s = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (s < 0) return failure_text(errno);
  Fd sock(s);
  const StopSource::Hook hook = hook_socket(stop, s);
  const auto deadline = Clock::now() + limit;
  if (::connect(s, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (stopped(stop)) return std::string(STOPPED_SENDING);
    if (errno != EINPROGRESS) return failure_text(errno);
    int poll_error = 0;
    const bool answered = wait_writable(s, deadline, poll_error);
    if (stopped(stop)) return std::string(STOPPED_SENDING);
    if (!answered) return no_answer_text(limit);
    if (poll_error != 0) return failure_text(poll_error);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return failure_text(errno);
    if (so_error != 0) return failure_text(so_error);
  }
  out_fd = sock.release();
  return std::nullopt;
}

}  // namespace

std::string write_temp_file(std::string_view prefix, std::string_view suffix,
                            std::span<const std::uint8_t> data) {
  std::string path = (std::filesystem::temp_directory_path() / "").string();
  path.append(prefix).append("XXXXXX").append(suffix);
  const int f = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (f < 0) throw std::system_error(errno, failure_category(), path);
  Fd file(f);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(f, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      throw std::system_error(e, failure_category(), path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (file.close_now() != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    throw std::system_error(e, failure_category(), path);
  }
  return path;
}

namespace {

// The resolver's failures (getaddrinfo's EAI_* codes) in words: the same as the Windows
// resolver's codes of the same meaning (WSAHOST_NOT_FOUND and the others).
std::string resolver_failure_text(int rc) {
  switch (rc) {
    case EAI_NONAME:
      return "no se encontró ese nombre de equipo";
    case EAI_AGAIN:
      return "no se pudo resolver el nombre por ahora";
    case EAI_FAIL:
      return "falló la resolución del nombre";
#ifdef EAI_NODATA
    case EAI_NODATA:
      return "ese nombre no tiene ninguna dirección";
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return "ese nombre no tiene ninguna dirección";
#endif
    case EAI_MEMORY:
      return failure_text(ENOMEM);
    case EAI_SYSTEM:
      return failure_text(errno);
    default:
      return "[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc);
  }
}

// A connected socket to host:port, each of its addresses tried in turn; the failure's description
// when none takes the connection.
std::optional<std::string> connect_tcp(const std::string& host, int port, std::chrono::milliseconds connect_limit,
                                       int& out_fd, StopSource* stop = nullptr) {
  if (port < 0 || port > 65535) return "el puerto " + std::to_string(port) + " está fuera de 0-65535";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_IDN;
  AddrInfo found;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found.list); rc != 0) {
    return resolver_failure_text(rc);
  }
  std::optional<std::string> failure = std::string("no se encontró ninguna dirección");
  for (const addrinfo* ai = found.list; ai; ai = ai->ai_next) {
    failure = connect_one(*ai, connect_limit, out_fd, stop);
    if (!failure || stopped(stop)) break;
  }
  return failure;
}

// A conversation over a file descriptor (socket or device node); `readable` when reads work.
class FdConversation final : public Conversation {
 public:
  FdConversation(int fd, bool readable, bool socket) : fd_(fd), readable_(readable), socket_(socket) {}
  bool send(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (done < data.size()) {
      const ssize_t n = socket_ ? ::send(fd_.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                                : ::write(fd_.fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int poll_error = 0;
      if (!wait_writable(fd_.fd, deadline, poll_error) || poll_error != 0) return false;
    }
    return true;
  }
  std::vector<std::uint8_t> receive(std::size_t count, Clock::time_point deadline) override {
    std::vector<std::uint8_t> got;
    if (!readable_) return got;
    while (got.size() < count) {
      pollfd p{fd_.fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, poll_ms(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      std::uint8_t buffer[64];
      const ssize_t n = ::read(fd_.fd, buffer, std::min(sizeof buffer, count - got.size()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  Fd fd_;
  bool readable_;
  bool socket_;
};

// A failure while the ticket goes out: a reset or a closed connection means the printer hung up
// in the middle of it.
std::string sending_failure_text(int code) {
  if (code == ECONNRESET || code == EPIPE || code == ECONNABORTED) return CONNECTION_CUT;
  return failure_text(code);
}

}  // namespace

std::unique_ptr<Conversation> tcp_conversation(const std::string& host, int port,
                                               std::chrono::milliseconds connect_limit, std::string& failure) {
  int s = -1;
  if (auto e = connect_tcp(host, port, connect_limit, s)) {
    failure = *e;
    return nullptr;
  }
  return std::make_unique<FdConversation>(s, true, true);
}

std::unique_ptr<Conversation> device_conversation(const std::string& path, std::string& failure) {
  int f = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool readable = f >= 0;
  if (f < 0) f = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f < 0) {
    failure = failure_text(errno);
    return nullptr;
  }
  return std::make_unique<FdConversation>(f, readable, false);
}

std::optional<std::string> write_device(const std::string& path, std::span<const std::uint8_t> data) {
  // No O_CREAT: a printer's node that is gone (unplugged, switched off) must fail the job, not
  // leave the ticket in a new regular file of that name. O_TRUNC empties a regular file and
  // means nothing to a device.
  int f = -1;
  do {
    f = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return errno == ENOENT || errno == ENOTDIR ? std::string(NO_SUCH_DEVICE) : failure_text(errno);
  Fd device(f);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(f, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure_text(errno);
    if (n == 0) return failure_text(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (device.close_now() != 0) return failure_text(errno);
  return std::nullopt;
}

std::optional<std::string> tcp_send(const std::string& host, int port, std::span<const std::uint8_t> data,
                                    std::chrono::milliseconds connect_limit,
                                    std::chrono::milliseconds send_limit, StopSource* stop) {
  int s = -1;
  if (auto failure = connect_tcp(host, port, connect_limit, s, stop)) return failure;
  Fd sock(s);
  std::optional<StopSource::Hook> hook(hook_socket(stop, s));

  const auto deadline = Clock::now() + send_limit;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (stopped(stop)) return std::string(STOPPED_SENDING);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sending_failure_text(errno);
    int poll_error = 0;
    if (!wait_writable(s, deadline, poll_error)) return ticket_not_received_text(send_limit);
    if (stopped(stop)) return std::string(STOPPED_SENDING);
    if (poll_error != 0) return sending_failure_text(poll_error);
  }
  // Sent means received: the printer's side has acknowledged every byte before the ticket counts
  // as printed (and before the next job may connect), not merely handed to this side's buffers.
  // A nearby printer acknowledges within microseconds and a distant one within milliseconds: the
  // first looks only give way to other threads, then the pause between looks doubles, to 2.5 ms.
  // A printer that hangs up meanwhile leaves its reset as the socket's pending error.
  for (int look = 0;; ++look) {
    int unacknowledged = 0;
    if (::ioctl(s, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
      return sending_failure_text(so_error);
    }
    if (Clock::now() >= deadline) return ticket_not_received_text(send_limit);
    if (stopped(stop)) return std::string(STOPPED_SENDING);
    if (look < 20) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(10L << std::min(look - 20, 8)));
    }
  }
  hook.reset();
  if (sock.close_now() != 0) return sending_failure_text(errno);
  return std::nullopt;
}

}  // namespace agent
