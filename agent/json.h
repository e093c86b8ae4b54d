#pragma once
// The JSON value is the agent's wire format: config.json, request bodies and every answer.

#include <string>

#include <nlohmann/json.hpp>

namespace agent {

// Keeps members in insertion order, so records are written with their fixed member order.
using Json = nlohmann::ordered_json;

// One-line JSON with ", " between items and ": " between a name and its value; non-ASCII
// characters written as themselves.
std::string dump_spaced(const Json& value);

// Null, false, zero, "", [] and {}: what counts as an empty member in a request or a setting.
bool is_empty(const Json& value);

}  // namespace agent
