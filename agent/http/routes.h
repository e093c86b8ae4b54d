#pragma once
// The routes of the local HTTP service: one connection's request read, admitted and run, with one
// HTTP/1.0 answer, and the routes table that says what runs for a method and path and which
// paths only the agent's own page may use.

#include <cstddef>
#include <memory>
#include <string_view>

#include "agent/http/stream.h"
#include "agent/jobs/state.h"

namespace agent {

// The largest request body accepted, in bytes.
inline constexpr std::size_t MAX_BODY = 10485760;

// Reads one request from `stream`, admits it for a listener bound to `bound_port`, runs its route
// and writes one answer; then drains what the client still sends. Runs on the connection's thread.
void serve_connection(ClientStream& stream, std::shared_ptr<AgentState> state, int bound_port);

// Whether a row of the routes table serves `method` on `path`.
bool has_route(std::string_view method, std::string_view path);

// Whether the route admits only requests with no origin or the agent's own origin.
bool require_self(std::string_view method, std::string_view path);

}  // namespace agent
