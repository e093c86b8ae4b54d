#include "agent/http/admission.h"

#include <algorithm>
#include <iterator>

#include "agent/settings/config.h"
#include "agent/http/http.h"
#include "agent/http/routes.h"
#include "agent/base/text.h"

namespace agent {

bool host_ok(std::optional<std::string_view> host, int bound_port) {
  if (!host || !is_valid_utf8(*host)) return false;
  const std::string h = to_lower(trim(*host));
  if (h.empty()) return false;
  std::string_view name, rest;
  if (h.front() == '[') {
    std::size_t close = h.find(']');
    if (close == std::string::npos) return false;
    name = std::string_view(h).substr(0, close + 1);
    rest = std::string_view(h).substr(close + 1);
  } else {
    std::size_t colon = h.find(':');
    name = std::string_view(h).substr(0, colon);
    rest = colon == std::string::npos ? std::string_view() : std::string_view(h).substr(colon);
  }
  if (std::find(std::begin(LOOPBACK_HOSTS), std::end(LOOPBACK_HOSTS), name) == std::end(LOOPBACK_HOSTS)) {
    return false;
  }
  return rest.empty() || rest == ":" + std::to_string(bound_port);
}

std::optional<std::string> normalize_origin(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  if (header->find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  return normalized_origin(header_text(*header));
}

bool is_self_origin(std::string_view origin, int bound_port) {
  for (std::string_view host : LOOPBACK_HOSTS) {
    if (origin == "http://" + std::string(host) + ":" + std::to_string(bound_port)) return true;
  }
  return false;
}

OriginClass origin_class(const std::optional<std::string>& origin, int bound_port,
                         const std::vector<std::string>& patterns) {
  if (!origin) return OriginClass::none;
  if (is_self_origin(*origin, bound_port)) return OriginClass::self;
  if (origin_allowed(std::string_view(*origin), patterns)) return OriginClass::allowed;
  return OriginClass::denied;
}

bool admitted(std::string_view method, std::string_view path, OriginClass cls) {
  if (cls == OriginClass::denied) return false;
  if (method == "OPTIONS") return true;
  return !(cls == OriginClass::allowed && require_self(method, path));
}

std::vector<std::pair<std::string, std::string>> cors_headers(const std::optional<std::string>& origin,
                                                              OriginClass cls) {
  if (!origin || (cls != OriginClass::self && cls != OriginClass::allowed)) return {};
  return {{"Access-Control-Allow-Origin", *origin},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Access-Control-Max-Age", "86400"},
          {"Access-Control-Allow-Private-Network", "true"},
          {"Access-Control-Allow-Local-Network", "true"}};
}

RequestVerdict judge(const RequestHead& head, int bound_port, const std::vector<std::string>& patterns) {
  RequestVerdict v;
  v.path = route_path(head.target);
  // Exactly these three, case-sensitive; any other method is the layer's, before any check.
  if (head.method != "GET" && head.method != "POST" && head.method != "OPTIONS") {
    v.verdict = Verdict::unsupported_method;
    return v;
  }
  if (!host_ok(head.field("Host"), bound_port)) {
    v.verdict = Verdict::bad_host;
    return v;
  }
  v.origin = normalize_origin(head.field("Origin"));
  v.origin_class = origin_class(v.origin, bound_port, patterns);
  if (!admitted(head.method, v.path, v.origin_class)) {
    v.verdict = Verdict::refused;
  } else if (head.method == "OPTIONS") {
    v.verdict = Verdict::preflight;
  } else {
    v.verdict = has_route(head.method, v.path) ? Verdict::route : Verdict::no_route;
  }
  return v;
}

int verdict_status(const RequestVerdict& v) {
  switch (v.verdict) {
    case Verdict::unsupported_method: return 501;
    case Verdict::bad_host: return 421;
    case Verdict::refused: return 403;
    case Verdict::preflight: return 204;
    case Verdict::no_route: return 404;
    case Verdict::route: break;
  }
  return 0;
}

}  // namespace agent
