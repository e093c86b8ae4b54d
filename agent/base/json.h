#pragma once
// The JSON value is the agent's wire format: config.json, request bodies and every answer.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent {

// Keeps members in insertion order, so records are written with their fixed member order.
using Json = nlohmann::ordered_json;

// One-line JSON with ", " between items and ": " between a name and its value; non-ASCII
// characters written as themselves.
std::string dump_spaced(const Json& value);

// Null, false, zero, "", [] and {}: what counts as an empty member in a request or a setting.
bool is_empty(const Json& value);

// Where and why the reader refused a JSON text, in Spanish, from its failure on exactly that text:
// "línea 1, columna 14: carácter inesperado '}'; se esperaba el nombre de un campo entre comillas".
std::string json_fault(std::string_view text, const Json::exception& e);
// "línea L, columna C" of the byte at `offset` of a UTF-8 text: lines begin after each line feed,
// columns count characters; both from 1. An offset at or past the end is just after the last one.
std::string text_position(std::string_view text, std::size_t offset);

}  // namespace agent
