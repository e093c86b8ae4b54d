#include "agent/http/http.h"

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/errors.h"
#include "agent/base/text.h"

namespace agent {

namespace {

namespace beast_http = boost::beast::http;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Where the blank line that ends the header block finishes, searching from `from`.
std::size_t header_end(std::string_view buf, std::size_t from) {
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// The header block made ready for the parser: lines ended by CR LF, and the Content-Length and
// Transfer-Encoding fields taken out, since the parser would refuse Content-Length values that
// must reach the body rules ("abc" answers 500, -5 answers 400) and would decode chunked bodies,
// which are not supported. The first Content-Length value is kept apart.
struct PreparedBlock {
  std::string request_line;
  std::string for_parser;
  std::optional<std::string> content_length;
};

PreparedBlock prepare_block(std::string_view block) {
  PreparedBlock out;
  bool first = true;
  bool dropping = false;
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && !first) break;  // the blank line that ends the block
    if (first) {
      out.request_line = std::string(line);
      first = false;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded continuation belongs to the field before it.
      if (dropping) continue;
    } else {
      dropping = false;
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        if (ascii_iequals(name, "content-length")) {
          if (!out.content_length) out.content_length = std::string(trim_ows(line.substr(colon + 1)));
          dropping = true;
          continue;
        }
        if (ascii_iequals(name, "transfer-encoding")) {
          dropping = true;
          continue;
        }
      }
    }
    out.for_parser.append(line);
    out.for_parser += "\r\n";
  }
  out.for_parser += "\r\n";
  return out;
}

}  // namespace

HeadFraming frame_head(std::string_view received, std::size_t scanned) {
  HeadFraming f;
  // Empty lines before the request line are ignored, as HTTP/1.1 asks of servers.
  while (f.skipped < received.size()) {
    if (received.substr(f.skipped).starts_with("\r\n")) {
      f.skipped += 2;
    } else if (received[f.skipped] == '\n') {
      f.skipped += 1;
    } else {
      break;
    }
  }
  const std::string_view buf = received.substr(f.skipped);
  scanned = scanned > f.skipped ? std::min(scanned - f.skipped, buf.size()) : 0;
  const std::size_t end = header_end(buf, scanned > 3 ? scanned - 3 : 0);
  f.scanned = buf.size();
  if (end != std::string_view::npos && end <= MAX_HEADER_BYTES) {
    f.state = HeadFraming::State::complete;
    f.end = f.skipped + end;
  } else if (end != std::string_view::npos || buf.size() > MAX_HEADER_BYTES) {
    f.state = buf.find('\n') > MAX_HEADER_BYTES ? HeadFraming::State::line_too_long
                                                : HeadFraming::State::block_too_large;
  }
  return f;
}

std::string first_line(std::string_view received, std::size_t limit) {
  std::string line(received.substr(0, std::min(received.find('\n'), limit)));
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::variant<RequestHead, LayerError> parse_head(std::string_view block) {
  const PreparedBlock prepared = prepare_block(block);
  beast_http::request_parser<beast_http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(MAX_HEADER_BYTES + 1024));
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(prepared.for_parser), ec);
  if (ec || !parser.is_header_done() || used != prepared.for_parser.size()) {
    return LayerError{400, "Solicitud mal formada (" + ec.message() + ")"};
  }
  RequestHead head;
  const auto& req = parser.get();
  head.request_line = prepared.request_line;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  for (const auto& f : req) head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  head.content_length = prepared.content_length;
  return head;
}

long long body_length(std::optional<std::string_view> header) {
  if (!header || header->empty()) return 0;
  auto n = parse_whole_number(*header);
  if (!n) throw std::runtime_error("Content-Length no es un número: " + quote_literal(header_text(*header)));
  return *n;
}

namespace {

// Strings at least this long whose characters need no decoding are kept out of the JSON reader,
// which goes through a string one character at a time: base64 content is read as it stands.
constexpr std::size_t LONG_STRING = 1024;

// A string value of the body taken as it stands: its characters, from `from`, `size` bytes.
struct PlainString {
  std::size_t from = 0;
  std::size_t size = 0;
};

bool plain_char(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The reader's failure on the body as the user reads it: where, and what is wrong there.
[[noreturn]] void refuse(std::string_view bytes, const Json::exception& e) {
  throw PayloadError("JSON inválido: " + json_fault(bytes, e));
}

// Puts back the long strings that `marked` holds in place of their text: each string value that
// starts with U+0001 is the index of one.
void restore(Json& value, std::string_view bytes, const std::vector<PlainString>& plain) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && text[0] == '\x01') {
      const PlainString& p = plain.at(std::stoul(text.substr(1)));
      value = std::string(bytes.substr(p.from, p.size));
    }
  } else if (value.is_structured()) {
    for (Json& item : value) restore(item, bytes, plain);
  }
}

}  // namespace

Json parse_body(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    throw PayloadError("JSON inválido: línea 1, columna 1: el cuerpo empieza con una marca de orden de bytes (BOM) UTF-8");
  }
  std::size_t where = 0;
  if (!is_valid_utf8(bytes, &where)) {
    throw PayloadError("JSON inválido: " + text_position(bytes, where) + ": UTF-8 no válido");
  }
  // The nesting depth, counted outside strings; on the way, the long plain string values.
  int depth = 0;
  std::vector<PlainString> plain;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (c == '"') {
      const std::size_t from = at + 1;
      std::size_t end = from;
      while (end < bytes.size() && plain_char(static_cast<unsigned char>(bytes[end]))) ++end;
      bool is_plain = end < bytes.size() && bytes[end] == '"';
      // Past the plain run: to the closing quote, over escapes.
      for (; end < bytes.size() && bytes[end] != '"'; ++end) {
        if (bytes[end] == '\\') ++end;
      }
      at = end;
      if (is_plain && end - from >= LONG_STRING) {
        // A value, not a name: what follows it is no colon.
        std::size_t next = end + 1;
        while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t' || bytes[next] == '\n' || bytes[next] == '\r')) {
          ++next;
        }
        if (next < bytes.size() && bytes[next] != ':') plain.push_back({from, end - from});
      }
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) {
        throw PayloadError("JSON inválido: " + text_position(bytes, at) + ": más de " +
                           std::to_string(MAX_JSON_DEPTH) + " niveles de anidamiento");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // U+0001 can only be written escaped; where the body writes it, it is read as it stands.
  if (!plain.empty() && bytes.find("\\u0001") == std::string_view::npos) {
    std::string marked;
    marked.reserve(bytes.size() / 8 + 64 * plain.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      marked.append(bytes.substr(copied, plain[i].from - copied));
      marked += "\\u0001" + std::to_string(i);
      copied = plain[i].from + plain[i].size;
    }
    marked.append(bytes.substr(copied));
    try {
      Json value = Json::parse(marked);
      restore(value, bytes, plain);
      return value;
    } catch (const Json::exception&) {
      // Refused: read the body itself, so that the message points into what was sent.
    }
  }
  try {
    return Json::parse(bytes);
  } catch (const Json::exception& e) {
    // Besides syntax errors the reader refuses numbers beyond the range of a double (1e400) with
    // an out_of_range error; both are faults of the body.
    refuse(bytes, e);
  }
}

std::string route_path(std::string_view target) {
  std::string path;
  // A target that begins with "/" is origin-form (a path and an optional query), so "//estado"
  // stays a path instead of being read as an authority; anything else is split as a URL
  // reference, which gives the path of an absolute-form target.
  auto parsed = target.starts_with("/") ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_uri_reference(target);
  if (parsed) {
    path = std::string(parsed->encoded_path());
  } else {
    path = std::string(target.substr(0, target.find_first_of("?#")));
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  auto parsed = target.starts_with("/") ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_uri_reference(target);
  if (!parsed) return std::nullopt;
  for (const auto& param : parsed->params()) {
    if (param.key == name) return param.has_value ? param.value : std::string();
  }
  return std::nullopt;
}

std::optional<std::string> decoded_segment(std::string_view segment) {
  auto escaped = boost::urls::make_pct_string_view(segment);
  if (!escaped) return std::nullopt;
  std::string text = escaped->decode();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string header_text(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::u32string chars(raw.begin(), raw.end());
  for (std::size_t i = 0; i < raw.size(); ++i) chars[i] = static_cast<unsigned char>(raw[i]);
  return to_utf8(chars);
}

std::string printable(std::string_view raw) {
  const bool utf8 = is_valid_utf8(raw);
  std::string out;
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
      static const char* HEX = "0123456789abcdef";
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string reason_phrase(int status) {
  return std::string(beast_http::obsolete_reason(static_cast<beast_http::status>(status)));
}

std::string status_line(int status) { return "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n"; }

std::string http_date(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const weekday wd{day};
  const auto secs = duration_cast<seconds>(t - day).count();
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", DAYS[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return out;
}

std::string answer_bytes(const Answer& answer, std::string_view server, std::chrono::system_clock::time_point now) {
  std::string out = status_line(answer.status);
  out.append("Server: ").append(server).append("\r\nDate: ").append(http_date(now)).append("\r\n");
  for (const auto& [name, value] : answer.headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(answer.body.size())).append("\r\n");
  for (const auto& [name, value] : answer.after_length) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n").append(answer.body);
  return out;
}

}  // namespace agent
