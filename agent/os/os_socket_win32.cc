// The TCP client on Windows (Winsock): a ticket sent whole to a network printer, and the short
// exchange of its status questions.
#include "agent/os/os.h"

// clang-format off
// Winsock comes before <windows.h>, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/os/win32_text.h"

namespace agent {

namespace {

void winsock_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

struct Socket {
  SOCKET s = INVALID_SOCKET;
  explicit Socket(SOCKET sock) : s(sock) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

using Clock = std::chrono::steady_clock;

// Waits until the socket is writable (true), fails (false with `error`) or the deadline passes
// (false, error 0). select, not WSAPoll, since only select reports a refused connection.
bool wait_writable(SOCKET s, Clock::time_point deadline, int& error) {
  error = 0;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(s, &wr);
  FD_SET(s, &ex);
  timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
  const int rc = ::select(0, nullptr, &wr, &ex, &tv);
  if (rc == SOCKET_ERROR) {
    error = ::WSAGetLastError();
    return false;
  }
  if (rc == 0) return false;
  if (FD_ISSET(s, &ex)) {
    int so_error = 0;
    int len = sizeof so_error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    error = so_error != 0 ? so_error : WSAECONNREFUSED;
    return false;
  }
  return true;
}

// A connected socket to host:port, each of its addresses tried in turn; the failure's description
// when none takes the connection.
std::optional<std::string> connect_tcp(const std::string& host, int port, std::chrono::milliseconds connect_limit,
                                       SOCKET& connected) {
  if (port < 0 || port > 65535) return "el puerto " + std::to_string(port) + " está fuera de 0-65535";
  winsock_once();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  if (const int rc = ::GetAddrInfoW(wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
      rc != 0) {
    return failure_text(rc);
  }
  struct Free {
    ADDRINFOW* p;
    ~Free() { ::FreeAddrInfoW(p); }
  } free_found{found};

  std::optional<std::string> failure = std::string("no se encontró ninguna dirección");
  for (const ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (sock.s == INVALID_SOCKET) {
      failure = failure_text(::WSAGetLastError());
      continue;
    }
    u_long nonblocking = 1;
    ::ioctlsocket(sock.s, FIONBIO, &nonblocking);
    if (::connect(sock.s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      const int e = ::WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        failure = failure_text(e);
        continue;
      }
      int error = 0;
      if (!wait_writable(sock.s, Clock::now() + connect_limit, error)) {
        failure = error != 0 ? failure_text(error) : no_answer_text(connect_limit);
        continue;
      }
    }
    connected = sock.s;
    sock.s = INVALID_SOCKET;
    failure.reset();
    break;
  }
  return failure;
}

// A failure while the ticket goes out: a reset or an aborted connection means the printer hung
// up in the middle of it.
std::string sending_failure_text(int code) {
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN) return CONNECTION_CUT;
  return failure_text(code);
}

class SocketConversation final : public Conversation {
 public:
  explicit SocketConversation(SOCKET s) : sock_(s) {}
  bool send(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (done < data.size()) {
      const int n = ::send(sock_.s, reinterpret_cast<const char*>(data.data() + done),
                           static_cast<int>(data.size() - done), 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
      int error = 0;
      if (!wait_writable(sock_.s, deadline, error)) return false;
    }
    return true;
  }
  std::vector<std::uint8_t> receive(std::size_t count, Clock::time_point deadline) override {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(sock_.s, &rd);
      timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
      if (::select(0, &rd, nullptr, nullptr, &tv) <= 0) break;
      char buffer[64];
      const int n = ::recv(sock_.s, buffer, static_cast<int>(std::min<std::size_t>(sizeof buffer, count - got.size())), 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  Socket sock_;
};

}  // namespace

std::unique_ptr<Conversation> tcp_conversation(const std::string& host, int port,
                                               std::chrono::milliseconds connect_limit, std::string& failure) {
  SOCKET s = INVALID_SOCKET;
  if (auto e = connect_tcp(host, port, connect_limit, s)) {
    failure = *e;
    return nullptr;
  }
  return std::make_unique<SocketConversation>(s);
}

std::optional<std::string> tcp_send(const std::string& host, int port, std::span<const std::uint8_t> data,
                                    std::chrono::milliseconds connect_limit,
                                    std::chrono::milliseconds send_limit, StopSource* stop) {
  SOCKET connected = INVALID_SOCKET;
  if (auto failure = connect_tcp(host, port, connect_limit, connected)) return failure;
  Socket sock(connected);
  const auto stopped = [stop] { return stop && stop->stopped(); };
  // The stop wakes the sending with a shutdown; the hook goes before the socket is closed.
  std::optional<StopSource::Hook> hook(hook_stop(stop, [s = connected] { ::shutdown(s, SD_BOTH); }));

  const auto deadline = Clock::now() + send_limit;
  std::size_t done = 0;
  while (done < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
    const int n = ::send(sock.s, reinterpret_cast<const char*>(data.data() + done), chunk, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int e = ::WSAGetLastError();
    if (stopped()) return std::string(STOPPED_SENDING);
    if (e != WSAEWOULDBLOCK) return sending_failure_text(e);
    int error = 0;
    const bool writable = wait_writable(sock.s, deadline, error);
    if (stopped()) return std::string(STOPPED_SENDING);
    if (!writable) return error != 0 ? sending_failure_text(error) : ticket_not_received_text(send_limit);
  }
  hook.reset();
  // Sent means received: closing waits, within what is left of the limit, until the printer's side
  // has acknowledged every byte, before the ticket counts as printed and the next job may connect.
  const SOCKET s = sock.s;
  sock.s = INVALID_SOCKET;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  linger wait_for_peer{1, static_cast<u_short>(std::clamp<long long>(left, 1, 60))};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&wait_for_peer), sizeof wait_for_peer);
  if (::closesocket(s) != 0) {
    // The linger ran out with bytes the printer never took.
    const int e = ::WSAGetLastError();
    return e == WSAEWOULDBLOCK ? ticket_not_received_text(send_limit) : sending_failure_text(e);
  }
  return std::nullopt;
}

}  // namespace agent
