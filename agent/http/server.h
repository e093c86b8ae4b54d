#pragma once
// The local HTTP service: the loopback listeners with a thread per connection, request framing,
// Host and Origin admission, and the routes, over one agent's state (jobs/state.h).

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Callers of the service find the verdict on a request (Verdict, judge, verdict_status) in
// admission.h and MAX_BODY in routes.h, both included here.
#include "agent/http/admission.h"
#include "agent/http/routes.h"
#include "agent/jobs/state.h"
#include "agent/settings/config.h"
#include "agent/http/http.h"
#include "agent/base/json.h"

namespace agent {

// One loopback listening socket and its accept loop.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::string host() const = 0;  // "127.0.0.1" or "::1"
  virtual int port() const = 0;          // as bound
  // Runs the accept loop until stop(); each connection gets a thread of its own.
  virtual void serve() = 0;
  // Ends the accept loop; returns once it has ended. Callable from any thread but a connection's.
  virtual void stop() = 0;
  // After stop(): gives the connections that are being served until `give_up` to end, then cuts
  // the sockets of the rest and returns once every connection's thread has ended. The listeners of
  // one create_servers share their connections: one finish() waits for them all.
  virtual void finish(std::chrono::steady_clock::time_point give_up) = 0;
};

// The IPv4 listener first, then the IPv6 one when it could be opened. Throws std::system_error
// when 127.0.0.1:port can't be opened.
std::vector<std::shared_ptr<Listener>> create_servers(std::shared_ptr<AgentState> state, int port);

// A thread running one listener's accept loop; its end stops the listener and joins the thread.
struct ServingThread {
  ServingThread() = default;
  ServingThread(ServingThread&&) = default;
  ServingThread& operator=(ServingThread&&) = delete;
  ~ServingThread();

  std::string name;  // "http-127.0.0.1", "http-::1"
  std::shared_future<void> done;
  std::shared_ptr<Listener> listener;
  std::thread thread;
};
std::vector<ServingThread> serve_in_background(const std::vector<std::shared_ptr<Listener>>& servers);

// Limit of every single read from and write to a client connection.
inline constexpr std::chrono::seconds CONNECTION_TIMEOUT{30};

}  // namespace agent
