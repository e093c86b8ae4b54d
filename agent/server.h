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
#include <vector>

#include "agent/config.h"
#include "agent/json.h"

namespace agent {

// Holder of the live settings. Lock order: mutex_, then config's file lock.
class AgentState {
 public:
  explicit AgentState(Config cfg);
  // A copy of the live settings.
  Config cfg() const;
  // Lays the members of `changes` (an object) that are settings keys over the live settings,
  // saves them and adopts the saved record. On a failed save nothing changes and the error passes.
  Config update(const Json& changes);

 private:
  mutable std::mutex mutex_;
  Config cfg_;  // guarded by mutex_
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
// The only hosts accepted in Host and in the agent's own origins.
inline constexpr std::string_view LOOPBACK_HOSTS[] = {"127.0.0.1", "localhost", "[::1]"};

// The pure parts of request handling, used by the connection handler.

// The route path of a request target: its path alone (also of an absolute-form target), neither
// percent-decoded nor case-folded, without trailing "/", "/" when nothing is left. A target that
// begins with "/" is a path with an optional query, so "//estado" is the path "//estado".
std::string route_path(std::string_view target);

// The Host check: a loopback host with no port or with the bound port. Nothing: header absent.
bool host_ok(std::optional<std::string_view> host, int bound_port);

// The Origin header normalised (trimmed, lower-cased, trailing "/" removed); nothing when the
// header is absent, empty or only spaces and tabs.
std::optional<std::string> normalize_origin(std::optional<std::string_view> header);

enum class OriginClass { none, self, allowed, denied };
// True when the normalised origin is "http://" + a loopback host + ":" + the bound port.
bool is_self_origin(std::string_view origin, int bound_port);
OriginClass origin_class(const std::optional<std::string>& origin, int bound_port,
                         const std::vector<std::string>& patterns);

// Whether the route admits only requests with no origin or the agent's own origin.
bool require_self(std::string_view method, std::string_view path);
// Origin admission of a GET, POST or OPTIONS request that passed the Host check.
bool admitted(std::string_view method, std::string_view path, OriginClass cls);

// The Content-Length rules: absent or empty is 0; otherwise a decimal whole number with optional
// sign and white space. Throws std::runtime_error when it is no number.
long long body_length(std::optional<std::string_view> header);
// A request body as JSON: strict UTF-8 without byte-order mark, then any JSON value nested at
// most 512 levels deep. Throws PayloadError "JSON inválido: ...".
Json parse_body(std::string_view bytes);

// An HTTP date (IMF-fixdate, GMT): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace agent
