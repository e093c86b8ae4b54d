#pragma once
// One client connection as the request handler and the connections' owner use it: bounded reads
// and writes, the drain before the close, the peer's address, and the cut and close of its socket.
// The listeners' side (server.cc) implements it over its sockets.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent {

// A read or write that failed, or that the peer left unanswered for CONNECTION_TIMEOUT.
struct ConnectionError : std::runtime_error {
  ConnectionError(const std::string& what, bool timed_out) : std::runtime_error(what), timed_out(timed_out) {}
  bool timed_out;
};

class ClientStream {
 public:
  virtual ~ClientStream() = default;

  // Some bytes into `out`; 0 when the client has closed its side. Throws ConnectionError.
  virtual std::size_t read_some(char* out, std::size_t size) = 0;
  // All of `data`. Throws ConnectionError.
  virtual void write_all(std::string_view data) = 0;
  // Discards what the client still sends, until it closes or `limit` has passed.
  virtual void drain(std::chrono::steady_clock::duration limit) = 0;
  // Whether the client has sent bytes that were not read yet.
  virtual bool input_pending() = 0;
  // The client's address as text, "?" when it is not known.
  virtual std::string peer_address() const = 0;

  // Makes a pending or later read or write fail at once. Callable from any thread, beside the
  // connection's own, as long as close() has not run.
  virtual void cut() = 0;
  // Closes the socket; on the connection's own thread, after its last read or write.
  virtual void close() = 0;
};

}  // namespace agent
