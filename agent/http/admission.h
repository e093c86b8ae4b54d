#pragma once
// Request admission, the agent's security boundary, as pure functions: the Host check against DNS
// rebinding, the class of the Origin header, the one rule that lets a request through or refuses
// it, the CORS headers of admitted origins, and the verdict on a request's head that applies them
// all before any route runs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/http/http.h"

namespace agent {

// The only hosts accepted in Host and in the agent's own origins.
inline constexpr std::string_view LOOPBACK_HOSTS[] = {"127.0.0.1", "localhost", "[::1]"};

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

// The admission rule for a GET, POST or OPTIONS request that passed the Host check: denied
// origins never pass, allowed origins only where the route does not require the agent's own page
// (require_self, which routes.cc answers from its routes table). A preflight passes for every
// origin that is not denied.
bool admitted(std::string_view method, std::string_view path, OriginClass cls);

// The CORS headers of an answer: the seven of them for an admitted origin (self or allowed), none
// for no origin or a denied one.
std::vector<std::pair<std::string, std::string>> cors_headers(const std::optional<std::string>& origin,
                                                              OriginClass cls);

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
