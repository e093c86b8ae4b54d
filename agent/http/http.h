#pragma once
// HTTP/1.0 as the agent speaks it, as pure functions of bytes: where a request's header block
// ends, its request line and fields, the Content-Length rules, the JSON body, the route path of a
// target, and whole answers with their status line and Date header.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/base/json.h"

namespace agent {

// The largest request line plus header block read before the layer answers 414 or 431.
inline constexpr std::size_t MAX_HEADER_BYTES = 65536;
// Deepest nesting of arrays and objects accepted in a body. The JSON value is copied and written
// recursively, so an unbounded depth (a 10 MiB body of "[") would overflow a thread's stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// One of the layer's own answers to a request it can't take (400, 414, 431, 501).
struct LayerError {
  int status = 400;
  std::string message;
};

// Where the header block stands in the bytes received so far. `scanned` is what an earlier call
// on the same bytes (less the empty lines it skipped) returned: the search goes on from there, so
// a client sending one byte at a time costs no more than one sending all at once.
struct HeadFraming {
  enum class State { incomplete, complete, line_too_long, block_too_large } state = State::incomplete;
  std::size_t skipped = 0;  // empty lines before the request line, ignored as HTTP/1.1 asks
  std::size_t end = 0;      // complete: the offset just past the blank line that ends the block
  std::size_t scanned = 0;  // for the next call
};
HeadFraming frame_head(std::string_view received, std::size_t scanned = 0);
// The first line of what was received (without its CR), at most `limit` bytes, for the log.
std::string first_line(std::string_view received, std::size_t limit = 200);

// A request line and its header fields as received. Content-Length and Transfer-Encoding are
// kept apart from the fields: the body rules are the agent's own.
struct RequestHead {
  std::string request_line;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed
  std::optional<std::string> content_length;                 // the first one, trimmed
  // The field's value (names compared without regard to ASCII case); nothing when absent.
  std::optional<std::string_view> field(std::string_view name) const;
};

// The header block (request line, fields, blank line) as a request, or the layer's 400.
std::variant<RequestHead, LayerError> parse_head(std::string_view block);

// The Content-Length rules: absent or empty is 0; otherwise a decimal whole number with optional
// sign and white space. Throws std::runtime_error when it is no number.
long long body_length(std::optional<std::string_view> header);
// A request body as JSON: strict UTF-8 without byte-order mark, then any JSON value nested at most
// MAX_JSON_DEPTH levels deep. Throws PayloadError "JSON inválido: ...".
Json parse_body(std::string_view bytes);

// The route path of a request target: its path alone (also of an absolute-form target), neither
// percent-decoded nor case-folded, without trailing "/", "/" when nothing is left. A target that
// begins with "/" is a path with an optional query, so "//estado" is the path "//estado".
std::string route_path(std::string_view target);
// The value of the first query parameter `name` of a request target, percent-decoded ("+" stays
// "+"); nothing when the target has none or can't be read.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// One path segment percent-decoded ("+" stays "+"); nothing when an escape is malformed ("%zz",
// a "%" without two hexadecimal digits) or the bytes it gives are no UTF-8.
std::optional<std::string> decoded_segment(std::string_view segment);

// Header bytes as text: UTF-8 when they are, else each byte as the Latin-1 character it stands for.
std::string header_text(std::string_view raw);
// A request line for the log: control characters, and bytes outside UTF-8, written as \xhh.
std::string printable(std::string_view raw);

// The standard reason phrase of a status ("Misdirected Request").
std::string reason_phrase(int status);
// "HTTP/1.0 421 Misdirected Request\r\n".
std::string status_line(int status);
// An HTTP date (IMF-fixdate, GMT): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

// One answer, written whole: the status line, Server and Date, `headers` in order,
// Content-Length with the body's byte count, `after_length`, the blank line and the body.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> after_length;
  std::string body;
};
std::string answer_bytes(const Answer& answer, std::string_view server, std::chrono::system_clock::time_point now);

}  // namespace agent
