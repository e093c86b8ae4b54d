#pragma once
// The tests' one HTTP client, over raw loopback sockets (IPv4 and IPv6): a request sent as the
// bytes given and the answer read until the agent closes, then split into its status line,
// headers and body. `http` and `post_json` are the plain exchanges of the job tests on top of it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/base/json.h"

namespace fixtures {

enum class Family { v4, v6 };

// A connected socket to the loopback address of `f` on `port`; -1 (errno set) when it could not
// connect.
inline int connect_to(Family f, int port) {
  const int fd = ::socket(f == Family::v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (f == Family::v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Sends what it can of `data`: the peer may answer (and close) before reading everything.
inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes, or until `limit` passes without it closing.
struct Received {
  std::string bytes;
  bool closed = false;
};

inline Received read_until_close(int fd, std::chrono::milliseconds limit) {
  Received r;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// An answer as it came (`raw`) and in its parts; status 0 when there was no head.
struct Response {
  std::string raw;
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& h : headers) out.push_back(h.first);
    return out;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return std::nullopt;
  }
  bool has_cors() const {
    for (auto& h : headers) {
      if (h.first.starts_with("Access-Control-") || h.first == "Vary") return true;
    }
    return false;
  }
  agent::Json json() const { return agent::Json::parse(body); }
};

inline Response parse_response(const Received& got) {
  Response r;
  r.raw = got.bytes;
  r.closed = got.closed;
  std::size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = r.raw.substr(0, end);
  r.body = r.raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return r;
}

// Sends `request` as it is (an empty one: the sending side is closed at once) and reads the
// answer. The limit leaves room for a loaded machine (the Windows program under Wine on two cores
// answers some requests seconds late); a server that never answers still fails the test. An
// empty answer when it could not connect.
inline Response exchange(Family f, int port, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int fd = connect_to(f, port);
  if (fd < 0) return {};
  send_all(fd, request);
  if (request.empty()) ::shutdown(fd, SHUT_WR);
  Received got = read_until_close(fd, limit);
  ::close(fd);
  return parse_response(got);
}

// A request to write out.
struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // adds Content-Length unless a header already names it

  std::string text() const {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    bool has_length = false;
    for (auto& [n, v] : headers) {
      out += n + ": " + v + "\r\n";
      if (n == "Content-Length") has_length = true;
    }
    if (body && !has_length) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    out += "\r\n";
    if (body) out += *body;
    return out;
  }
};

// One HTTP/1.0 exchange with the agent on 127.0.0.1, 120 s at most each way. Throws when it
// could not connect or did not answer HTTP.
using HttpAnswer = Response;

inline HttpAnswer http(int port, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::vector<std::string>& headers = {},
                       bool with_length = true) {
  const int fd = connect_to(Family::v4, port);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "connect");
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  if (with_length && (method == "POST" || !body.empty())) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  send_all(fd, request);
  const Received got = read_until_close(fd, std::chrono::seconds(120));
  ::close(fd);
  if (got.bytes.find("\r\n\r\n") == std::string::npos || got.bytes.compare(0, 9, "HTTP/1.0 ") != 0) {
    throw std::runtime_error("no HTTP answer: " + got.bytes.substr(0, 200));
  }
  return parse_response(got);
}

inline HttpAnswer post_json(int port, const std::string& path, const agent::Json& body) {
  return http(port, "POST", path, body.dump());
}

}  // namespace fixtures
