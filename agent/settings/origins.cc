// The web origins that may call the agent: the default patterns, an origin as it is compared, and
// its match against the allowed patterns.
#include "agent/settings/config.h"

#include <string>
#include <vector>

#include "agent/base/text.h"
#include "agent/base/wildcard.h"

namespace agent {

std::vector<std::string> default_origins() {
  std::vector<std::string> origins = billing_origins();
  for (const char* loopback :
       {"http://localhost:*", "https://localhost:*", "http://127.0.0.1:*", "https://127.0.0.1:*"}) {
    origins.emplace_back(loopback);
  }
  return origins;
}

std::string normalized_origin(std::string_view origin) {
  std::string o = to_lower(trim(origin));
  // Trailing slashes and the blanks before them both go ("…:1500 /" is "…:1500"), so that a
  // normalised entry normalises to itself when config.json is read back.
  while (!o.empty() && o.back() == '/') {
    while (!o.empty() && o.back() == '/') o.pop_back();
    o = trim(o);
  }
  return o;
}

bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& patterns) {
  if (!origin || origin->empty()) return false;
  const std::u32string normalized = to_u32(normalized_origin(*origin));
  for (const std::string& pattern : patterns) {
    if (pattern == "*") return true;
    // An empty pattern (an entry that was only slashes) never admits anything.
    if (pattern.empty()) continue;
    if (wildcard_match(to_u32(pattern), normalized)) return true;
  }
  return false;
}

}  // namespace agent
