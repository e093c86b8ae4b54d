#pragma once
// The local HTTP service: the live settings (AgentState), the loopback listeners with a thread
// per connection, request framing, Host and Origin admission, and the routes.

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/http/admission.h"
#include "agent/jobs/locks.h"
#include "agent/settings/config.h"
#include "agent/http/http.h"
#include "agent/base/json.h"

namespace agent {

// Holder of the live settings, and of the print locks of the destinations. Lock order: mutex_,
// then config's file lock.
class AgentState {
 public:
  // `damaged`: config.json could not be read at start (load's report).
  explicit AgentState(Config cfg, std::optional<DamagedFile> damaged = std::nullopt);
  // A copy of the live settings.
  Config cfg() const;
  // Lays the members of `changes` (an object) that are settings keys over the live settings,
  // saves them and adopts the saved record. Over a config.json that could not be read, its copy is
  // kept first (keep_damaged_copy) unless load already kept it. On a failed copy or save nothing
  // changes and the error passes.
  Config update(const Json& changes);
  // Where the copy of a config.json that could not be read at start was kept, until the first
  // save writes over that file; nothing otherwise.
  std::optional<std::string> damaged_copy() const;
  // The destinations' print locks that every job of this agent takes.
  PrintLocks& print_locks() { return print_locks_; }

 private:
  mutable std::mutex mutex_;
  Config cfg_;                           // guarded by mutex_
  std::optional<DamagedFile> damaged_;   // guarded by mutex_
  PrintLocks print_locks_;               // guards itself
};

// One loopback listening socket and its accept loop.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::string host() const = 0;  // "127.0.0.1" or "::1"
  virtual int port() const = 0;          // as bound
  // Runs the accept loop until stop(); each connection gets a background thread.
  virtual void serve() = 0;
  // Ends the accept loop; returns once it has ended. Callable from any thread.
  virtual void stop() = 0;
};

// The IPv4 listener first, then the IPv6 one when it could be opened. Throws std::system_error
// when 127.0.0.1:port can't be opened.
std::vector<std::shared_ptr<Listener>> create_servers(std::shared_ptr<AgentState> state, int port);

// A background thread running one listener's accept loop.
struct ServingThread {
  std::string name;  // "http-127.0.0.1", "http-::1"
  std::shared_future<void> done;
};
std::vector<ServingThread> serve_in_background(const std::vector<std::shared_ptr<Listener>>& servers);

// The largest request body accepted, in bytes.
inline constexpr std::size_t MAX_BODY = 10485760;
// Limit of every single read from and write to a client connection.
inline constexpr std::chrono::seconds CONNECTION_TIMEOUT{30};

// What happens to a request once its head has been read, before any route runs.
enum class Verdict {
  unsupported_method,  // 501 from the layer, no Host check, no admission, no CORS
  bad_host,            // 421
  refused,             // 403 (for a preflight: empty and without CORS)
  preflight,           // 204 with CORS
  route,               // the route of `path` runs
  no_route,            // 404 after admission
};
struct RequestVerdict {
  Verdict verdict = Verdict::route;
  std::string path;  // the route path
  std::optional<std::string> origin;
  OriginClass origin_class = OriginClass::none;
};
RequestVerdict judge(const RequestHead& head, int bound_port, const std::vector<std::string>& patterns);
// The status that a verdict alone decides (501, 421, 403, 204, 404); 0 when a route answers.
int verdict_status(const RequestVerdict& v);

}  // namespace agent
