#include "agent/server.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "agent/config.h"
#include "agent/jobs.h"
#include "agent/log.h"
#include "agent/version.h"
#include "agent/os.h"
#include "agent/printers.h"
#include "agent/render.h"
#include "agent/util/text.h"
#include "agent/web.h"

namespace agent {

// ---------------------------------------------------------------------------------------------
// AgentState

AgentState::AgentState(Config cfg) : cfg_(std::move(cfg)) {}

Config AgentState::cfg() const {
  std::lock_guard lock(mutex_);
  return cfg_;
}

Config AgentState::update(const Json& changes) {
  // The lock covers the merge, the normalisation and the file write, so concurrent updates apply
  // one after the other and none is lost.
  std::lock_guard lock(mutex_);
  Json merged = to_json(cfg_);
  if (changes.is_object()) {
    for (const auto& [key, value] : changes.items()) {
      if (merged.contains(key)) merged[key] = value;
    }
  }
  Config saved = save(merged);
  cfg_ = saved;
  return saved;
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* LOG = "agent.server";

// Largest request line plus header block read before the layer answers 414 or 431.
constexpr std::size_t MAX_HEADER_BYTES = 65536;
// Deepest nesting of arrays and objects accepted in a body. The JSON value is copied and written
// recursively, so an unbounded depth (a 10 MiB body of "[") would overflow a thread's stack.
constexpr int MAX_JSON_DEPTH = 512;
// After an answer that left part of the request unread, how long the rest is drained before the
// socket closes (the staged close of RFC 9112 section 9.6): closing with unread input makes the
// kernel reset the connection, and a client's stack may then drop the answer it has not read yet.
constexpr auto LINGER_LIMIT = std::chrono::seconds(2);

std::string server_identity() { return std::string(APP_TITLE) + "/" + APP_VERSION; }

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

// Header bytes as text: UTF-8 when they are, else each byte as the Latin-1 character it stands for.
std::string header_text(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::u32string chars(raw.begin(), raw.end());
  for (std::size_t i = 0; i < raw.size(); ++i) chars[i] = static_cast<unsigned char>(raw[i]);
  return to_utf8(chars);
}

// A request line for the log: control characters and bytes outside UTF-8 written as \xhh.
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

std::string demangled_type(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

std::string status_line(int status) {
  return "HTTP/1.0 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
}

// A failure of the client connection itself: a read or write that failed or made no progress.
struct ConnectionError : std::runtime_error {
  ConnectionError(const std::string& what, bool timed_out) : std::runtime_error(what), timed_out(timed_out) {}
  bool timed_out;
};

// The I/O of one client connection: its own io_context, so that every single read and write can
// carry its own timer and a stalled peer never blocks longer than CONNECTION_TIMEOUT per operation.
struct ConnectionIo {
  asio::io_context ioc{1};
  tcp::socket socket{ioc};  // destroyed before ioc
};

class Connection {
 public:
  explicit Connection(ConnectionIo& io) : io_(io) {}

  // Some bytes into `out`; 0 when the client has closed its side.
  std::size_t read_some(char* out, std::size_t size) {
    return limited(
        [&](auto handler) { io_.socket.async_read_some(asio::buffer(out, size), std::move(handler)); },
        "leer de la conexión");
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      std::size_t n = limited(
          [&](auto handler) {
            io_.socket.async_write_some(asio::buffer(data.data(), data.size()), std::move(handler));
          },
          "escribir en la conexión");
      if (n == 0) throw ConnectionError("la conexión se cerró al escribir", false);
      data.remove_prefix(n);
    }
  }

  // Discards what the client still sends, until it closes or `limit` has passed.
  void drain(std::chrono::steady_clock::duration limit) {
    error_code ignored;
    io_.socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 16384> sink;
    bool open = true;
    while (open) {
      bool done = false;
      asio::steady_timer timer(io_.ioc, deadline);
      timer.async_wait([&](const error_code& ec) {
        if (!ec && !done) {
          open = false;
          io_.socket.cancel(ignored);
        }
      });
      io_.socket.async_read_some(asio::buffer(sink), [&](const error_code& ec, std::size_t) {
        done = true;
        if (ec) open = false;
        timer.cancel();
      });
      io_.ioc.restart();
      io_.ioc.run();
    }
  }

  bool input_pending() {
    error_code ec;
    return io_.socket.available(ec) > 0 && !ec;
  }

 private:
  template <class StartOp>
  std::size_t limited(StartOp start, const char* doing) {
    bool done = false;
    bool timed_out = false;
    error_code result;
    std::size_t transferred = 0;
    asio::steady_timer timer(io_.ioc, CONNECTION_TIMEOUT);
    timer.async_wait([&](const error_code& ec) {
      if (!ec && !done) {
        timed_out = true;
        error_code ignored;
        io_.socket.cancel(ignored);
      }
    });
    start([&](const error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      transferred = n;
      timer.cancel();
    });
    io_.ioc.restart();
    io_.ioc.run();
    if (timed_out) {
      throw ConnectionError(std::string("tiempo de espera agotado (") +
                                std::to_string(CONNECTION_TIMEOUT.count()) + " s) al " + doing,
                            true);
    }
    if (result == asio::error::eof) return 0;
    if (result) throw ConnectionError(std::string("no se pudo ") + doing + ": " + result.message(), false);
    return transferred;
  }

  ConnectionIo& io_;
};

// Where the blank line that ends the header block finishes, searching from `from`.
std::size_t header_end(const std::string& buf, std::size_t from) {
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

// The header block made ready for the parser: lines ended by CR LF, and the Content-Length and
// Transfer-Encoding fields taken out, since the parser would refuse Content-Length values that
// must reach the body rules ("abc" answers 500, -5 answers 400) and would decode chunked bodies,
// which are not supported. The first Content-Length value is kept apart.
struct HeaderBlock {
  std::string request_line;
  std::string for_parser;
  std::optional<std::string> content_length;
};

HeaderBlock prepare_header_block(std::string_view block) {
  HeaderBlock out;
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

struct LayerError {
  int status;
  std::string message;
};

class Handler;
using RouteFn = void (Handler::*)();

struct Route {
  std::string_view method;
  std::string_view path;
  bool require_self;
  RouteFn handler;
};

const Route* find_route(std::string_view method, std::string_view path);

// One connection: reads one request, admits it, runs its route and writes one HTTP/1.0 answer.
class Handler {
 public:
  Handler(ConnectionIo& io, std::shared_ptr<AgentState> state, int bound_port)
      : io_(io), conn_(io), state_(std::move(state)), bound_port_(bound_port) {
    error_code ec;
    auto remote = io_.socket.remote_endpoint(ec);
    client_ip_ = ec ? "?" : remote.address().to_string();
  }

  void run() {
    try {
      handle();
    } catch (const ConnectionError& e) {
      log_debug(LOG, client_ip_ + " Conexión interrumpida: " + e.what());
      return;
    } catch (const std::exception& e) {
      log_error(LOG, "Error inesperado en " + path_ + "\n" + describe(e));
      return;
    }
    try {
      if (!leftover_.empty() || body_unread_ || conn_.input_pending()) conn_.drain(LINGER_LIMIT);
    } catch (const std::exception&) {
    }
  }

  // The route handlers.
  void get_index() { _html(INDEX_HTML); }
  void get_estado() { _json(200, _estado()); }
  void get_impresoras() {
    Json list = Json::array();
    for (const PrinterInfo& p : list_printers()) list.push_back(to_json(p));
    _json(200, Json{{"ok", true}, {"impresoras", std::move(list)}});
  }
  void get_config() { _json(200, Json{{"ok", true}, {"config", to_json(state_->cfg())}}); }
  void post_imprimir() {
    Json body = _read_json();
    JobResult r = imprimir(body, state_->cfg());
    _json(200, to_json(r));
  }
  void post_prueba() {
    JobResult r = prueba(state_->cfg());
    _json(200, to_json(r));
  }
  void post_config() {
    Json body = _read_json();
    if (!body.is_object()) throw PayloadError("La configuración debe ser un objeto JSON");
    Config saved = state_->update(body);
    log_info(LOG, "Configuración actualizada: impresora=" + quote_literal(saved.impresora) +
                      " modo=" + saved.modo + " ancho=" + std::to_string(saved.ancho_mm) + "mm");
    _json(200, Json{{"ok", true}, {"config", to_json(saved)}});
  }

 private:
  void handle() {
    std::optional<std::string> block = read_header_block();
    if (!block) return;
    HeaderBlock prepared = prepare_header_block(*block);
    request_line_ = prepared.request_line;
    content_length_ = prepared.content_length;

    parser_.header_limit(static_cast<std::uint32_t>(MAX_HEADER_BYTES + 1024));
    error_code ec;
    std::size_t used = parser_.put(asio::buffer(prepared.for_parser), ec);
    if (ec || !parser_.is_header_done() || used != prepared.for_parser.size()) {
      layer_error({400, "Solicitud mal formada (" + ec.message() + ")"});
      return;
    }
    const auto& req = parser_.get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    if (content_length_) {
      auto n = parse_whole_number(*content_length_);
      body_unread_ = !n || *n > 0;
    }

    if (method_ == "GET") {
      do_GET();
    } else if (method_ == "POST") {
      do_POST();
    } else if (method_ == "OPTIONS") {
      do_OPTIONS();
    } else {
      layer_error({501, "Método no admitido (" + quote_literal(header_text(method_)) + ")"});
    }
  }

  // The request line and headers, up to the blank line; leftover_ keeps what came after it.
  // Nothing when the client closed or stalled first, or when the layer has already answered.
  std::optional<std::string> read_header_block() {
    std::string buf;
    std::size_t scanned = 0;
    std::array<char, 8192> chunk;
    for (;;) {
      // Empty lines before the request line are ignored, as HTTP/1.1 asks of servers.
      while (buf.starts_with("\r\n") || buf.starts_with("\n")) buf.erase(0, buf[0] == '\r' ? 2 : 1);
      scanned = std::min(scanned, buf.size());
      std::size_t end = header_end(buf, scanned > 3 ? scanned - 3 : 0);
      if (end != std::string::npos && end <= MAX_HEADER_BYTES) {
        leftover_ = buf.substr(end);
        buf.resize(end);
        return buf;
      }
      scanned = buf.size();
      if (end != std::string::npos || buf.size() > MAX_HEADER_BYTES) {
        request_line_ = buf.substr(0, std::min<std::size_t>(buf.find('\n'), 200));
        if (request_line_.ends_with('\r')) request_line_.pop_back();
        if (buf.find('\n') > MAX_HEADER_BYTES) {
          layer_error({414, "Línea de solicitud demasiado larga"});
        } else {
          layer_error({431, "Cabeceras demasiado grandes"});
        }
        return std::nullopt;
      }
      std::size_t n = 0;
      try {
        n = conn_.read_some(chunk.data(), chunk.size());
      } catch (const ConnectionError& e) {
        if (e.timed_out) log_debug(LOG, client_ip_ + " Solicitud sin completar: " + e.what());
        return std::nullopt;
      }
      if (n == 0) return std::nullopt;
      buf.append(chunk.data(), n);
    }
  }

  // --- Entry points ---

  void do_GET() {
    path_ = _path();
    if (_reject_bad_host()) return;
    if (_deny_if_needed(require_self("GET", path_))) return;
    if (const Route* r = find_route("GET", path_)) {
      (this->*(r->handler))();
    } else {
      not_found();
    }
  }

  void do_POST() {
    path_ = _path();
    if (_reject_bad_host()) return;
    if (_deny_if_needed(require_self("POST", path_))) return;
    try {
      if (const Route* r = find_route("POST", path_)) {
        (this->*(r->handler))();
      } else {
        not_found();
      }
    } catch (const PayloadError& e) {
      log_warning(LOG, "Solicitud inválida en " + path_ + ": " + e.what());
      answer_failure(400, e.what());
    } catch (const PrinterError& e) {
      log_error(LOG, "Error de impresora en " + path_ + ": " + e.what());
      answer_failure(502, e.what());
    } catch (const std::exception& e) {
      log_error(LOG, "Error inesperado en " + path_ + "\n" + describe(e));
      answer_failure(500, std::string("Error interno: ") + e.what());
    } catch (...) {
      log_error(LOG, "Error inesperado en " + path_ + "\nexcepción de tipo desconocido");
      answer_failure(500, "Error interno: excepción de tipo desconocido");
    }
  }

  void do_OPTIONS() {
    path_ = _path();
    if (_reject_bad_host()) return;
    std::string head;
    int status = 0;
    if (_origin_class() == OriginClass::denied) {
      status = 403;
      head = status_line(status) + common_headers() + "Content-Length: 0\r\n\r\n";
    } else {
      status = 204;
      head = status_line(status) + common_headers() + _cors() + "Content-Length: 0\r\n\r\n";
    }
    send(status, head);
  }

  // --- Framing ---

  std::string _path() const { return route_path(target_); }

  int _bound_port() const { return bound_port_; }

  std::optional<std::string_view> header(http::field f) const {
    const auto& req = parser_.get();
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

  Json _read_json() {
    const long long length = body_length(content_length_);
    if (length <= 0) throw PayloadError("Cuerpo vacío");
    if (static_cast<unsigned long long>(length) > MAX_BODY) throw PayloadError("Cuerpo demasiado grande");
    const auto n = static_cast<std::size_t>(length);
    std::string body = leftover_.substr(0, n);
    leftover_.erase(0, body.size());
    std::size_t have = body.size();
    body.resize(n);
    // Exactly the announced length, fewer bytes only when the client closes first.
    while (have < n) {
      std::size_t got = conn_.read_some(body.data() + have, n - have);
      if (got == 0) break;
      have += got;
    }
    body.resize(have);
    body_unread_ = false;
    return parse_body(body);
  }

  void _json(int status, const Json& body) {
    const std::string text = dump_spaced(body);
    std::string head = status_line(status) + common_headers() + _cors() +
                       "Content-Type: application/json; charset=utf-8\r\n" +
                       "Content-Length: " + std::to_string(text.size()) + "\r\n" +
                       "Cache-Control: no-store\r\n\r\n";
    send(status, head + text);
  }

  void _html(std::string_view text) {
    std::string head = status_line(200) + common_headers() + _cors() +
                       "Content-Type: text/html; charset=utf-8\r\n" +
                       "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
    send(200, head + std::string(text));
  }

  std::string common_headers() const {
    return "Server: " + server_identity() + "\r\nDate: " + http_date(std::chrono::system_clock::now()) +
           "\r\n";
  }

  void send(int status, const std::string& answer) {
    log_message("\"" + printable(request_line_) + "\" " + std::to_string(status) + " -");
    answer_started_ = true;
    conn_.write_all(answer);
  }

  void log_message(const std::string& notice) {
    if (log_enabled(Level::debug)) log_debug(LOG, client_ip_ + " " + notice);
  }

  // The layer's own answers (malformed request, unsupported method, oversized header block):
  // no Host check, no admission, no CORS.
  void layer_error(const LayerError& e) {
    log_message("código " + std::to_string(e.status) + ", mensaje: " + e.message);
    std::string body = std::to_string(e.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(e.status))) + ": " +
                       e.message + "\n";
    // An answer to HEAD has no body.
    if (method_ == "HEAD") body.clear();
    std::string head = status_line(e.status) + common_headers() + "Connection: close\r\n" +
                       "Content-Type: text/plain; charset=utf-8\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    send(e.status, head + body);
  }

  void not_found() { _json(404, Json{{"ok", false}, {"error", "Ruta no encontrada: " + path_}}); }

  // An error answer of the POST mapping, unless the failure came while the answer was written.
  void answer_failure(int status, const std::string& message) {
    if (answer_started_) return;
    try {
      _json(status, Json{{"ok", false}, {"error", message}});
    } catch (const std::exception& e) {
      log_debug(LOG, client_ip_ + " No se pudo enviar la respuesta de error: " + e.what());
    }
  }

  static std::string describe(const std::exception& e) {
    return "excepción " + demangled_type(typeid(e)) + ": " + e.what();
  }

  // --- Admission ---

  bool _host_ok() const { return host_ok(header(http::field::host), _bound_port()); }

  bool _reject_bad_host() {
    if (_host_ok()) return false;
    auto raw = header(http::field::host);
    log_warning(LOG,
                "Host rechazado en " + path_ + ": " + (raw ? quote_literal(header_text(*raw)) : "(ausente)"));
    const std::string body = dump_spaced(Json{{"ok", false}, {"error", "Host no permitido"}});
    send(421, status_line(421) + common_headers() + "Content-Type: application/json; charset=utf-8\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return true;
  }

  std::optional<std::string> _origin() const { return normalize_origin(header(http::field::origin)); }

  OriginClass _origin_class() const {
    return origin_class(_origin(), _bound_port(), state_->cfg().origenes_permitidos);
  }

  std::string _cors() const {
    auto origin = _origin();
    if (!origin) return "";
    OriginClass cls = origin_class(origin, _bound_port(), state_->cfg().origenes_permitidos);
    if (cls != OriginClass::self && cls != OriginClass::allowed) return "";
    return "Access-Control-Allow-Origin: " + *origin +
           "\r\n"
           "Vary: Origin\r\n"
           "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
           "Access-Control-Allow-Headers: Content-Type\r\n"
           "Access-Control-Max-Age: 86400\r\n"
           "Access-Control-Allow-Private-Network: true\r\n"
           "Access-Control-Allow-Local-Network: true\r\n";
  }

  bool _deny_if_needed(bool self_only) {
    OriginClass cls = _origin_class();
    if (cls != OriginClass::denied && !(self_only && cls == OriginClass::allowed)) return false;
    log_warning(LOG, "Origen rechazado en " + path_ + ": " + _origin().value_or(""));
    _json(403, Json{{"ok", false}, {"error", "Origen no autorizado"}});
    return true;
  }

  // --- Status record ---

  Json _estado() const {
    const Config c = state_->cfg();
    Json impresora = nullptr;
    try {
      impresora = resolve_printer(c.impresora);
    } catch (const PrinterError&) {
    }
    std::optional<JobResult> last = last_job();
    Json r = Json::object();
    r["ok"] = true;
    r["agente"] = APP_TITLE;
    r["version"] = APP_VERSION;
    r["sistema"] = os_name() + " " + os_release();
    r["puerto"] = c.puerto;
    r["impresora"] = std::move(impresora);
    r["impresora_configurada"] = c.impresora;
    r["modo"] = c.modo;
    r["ancho_mm"] = c.ancho_mm;
    r["puntos"] = ancho_puntos(c);
    r["config_path"] = config_path();
    r["log_path"] = log_path();
    r["ultimo_trabajo"] = last ? to_json(*last) : Json(nullptr);
    return r;
  }

  ConnectionIo& io_;
  Connection conn_;
  std::shared_ptr<AgentState> state_;
  int bound_port_;
  std::string client_ip_;
  http::request_parser<http::empty_body> parser_;
  std::string request_line_;
  std::string method_;
  std::string target_;
  std::string path_;
  std::optional<std::string> content_length_;
  std::string leftover_;      // bytes received after the header block, not yet consumed
  bool body_unread_ = false;  // the request announced a body that was not read
  bool answer_started_ = false;
};

// GET and POST routes; a path without a row answers 404 after admission, which for POST asks for
// the agent's own page (require_self) and for GET does not.
constexpr Route ROUTES[] = {
    {"GET", "/", false, &Handler::get_index},
    {"GET", "/estado", false, &Handler::get_estado},
    {"GET", "/status", false, &Handler::get_estado},
    {"GET", "/health", false, &Handler::get_estado},
    {"GET", "/impresoras", false, &Handler::get_impresoras},
    {"GET", "/config", true, &Handler::get_config},
    {"POST", "/imprimir", false, &Handler::post_imprimir},
    {"POST", "/print", false, &Handler::post_imprimir},
    {"POST", "/prueba", true, &Handler::post_prueba},
    {"POST", "/config", true, &Handler::post_config},
};

const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& r : ROUTES) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

void set_thread_name(const std::string& name) {
  // The kernel keeps at most 15 characters; "http-127.0.0.1" fits.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::system_error as_system_error(const error_code& ec, const std::string& what) {
  return std::system_error(std::error_code(ec.value(), std::system_category()), what);
}

// A loopback listener: bind and listen at construction, accept loop in serve().
class TcpListener final : public Listener {
 public:
  TcpListener(std::shared_ptr<AgentState> state, const asio::ip::address& address, int port)
      : state_(std::move(state)), acceptor_(ioc_) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) throw as_system_error(ec, "socket");
    // Lets a restart bind while old connections sit in TIME_WAIT; a port on which another
    // process listens still refuses the bind with EADDRINUSE.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) throw as_system_error(ec, "bind " + address.to_string() + ":" + std::to_string(port));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw as_system_error(ec, "listen " + address.to_string() + ":" + std::to_string(port));
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    if (ec) throw as_system_error(ec, "getsockname");
    host_ = bound.address().to_string();
    port_ = bound.port();
  }

  std::string host() const override { return host_; }
  int port() const override { return port_; }

  void serve() override {
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_ || running_) return;
      running_ = true;
    }
    start_accept();
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        log_error(LOG, std::string("Error en el bucle de aceptación: ") + e.what());
      }
    }
    error_code ignored;
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    ended_.notify_all();
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    ioc_.stop();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return !running_; });
  }

 private:
  void start_accept() {
    auto io = std::make_shared<ConnectionIo>();
    acceptor_.async_accept(io->socket, [this, io](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, for instance: try again shortly rather than spin.
        log_debug(LOG, "No se pudo aceptar una conexión: " + ec.message());
        auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(100));
        timer->async_wait([this, timer](const error_code&) { start_accept(); });
        return;
      }
      spawn(io);
      start_accept();
    });
  }

  void spawn(std::shared_ptr<ConnectionIo> io) {
    try {
      std::thread([io, state = state_, port = port_] {
        try {
          Handler(*io, state, port).run();
        } catch (const std::exception& e) {
          log_error(LOG, std::string("Error inesperado en una conexión: ") + e.what());
        } catch (...) {
          log_error(LOG, "Error inesperado en una conexión");
        }
      }).detach();
    } catch (const std::exception& e) {
      log_warning(LOG, std::string("No se pudo atender una conexión: ") + e.what());
    }
  }

  std::shared_ptr<AgentState> state_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::string host_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stop_requested_ = false;  // guarded by mutex_
  bool running_ = false;         // guarded by mutex_
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure parts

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
  std::string origin = to_lower(trim(header_text(*header)));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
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

bool require_self(std::string_view method, std::string_view path) {
  if (const Route* r = find_route(method, path)) return r->require_self;
  return method == "POST";
}

bool admitted(std::string_view method, std::string_view path, OriginClass cls) {
  if (cls == OriginClass::denied) return false;
  if (method == "OPTIONS") return true;
  return !(cls == OriginClass::allowed && require_self(method, path));
}

long long body_length(std::optional<std::string_view> header) {
  if (!header || header->empty()) return 0;
  auto n = parse_whole_number(*header);
  if (!n) throw std::runtime_error("Content-Length no es un número: " + quote_literal(header_text(*header)));
  return *n;
}

Json parse_body(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    throw PayloadError("JSON inválido: el cuerpo empieza con una marca de orden de bytes (BOM) UTF-8");
  }
  std::size_t where = 0;
  if (!is_valid_utf8(bytes, &where)) {
    throw PayloadError("JSON inválido: UTF-8 no válido en el byte " + std::to_string(where));
  }
  // The nesting depth, counted outside strings.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) {
        throw PayloadError("JSON inválido: más de " + std::to_string(MAX_JSON_DEPTH) +
                           " niveles de anidamiento");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return Json::parse(bytes);
  } catch (const Json::exception& e) {
    // Besides syntax errors the reader refuses numbers beyond the range of a double (1e400) with
    // an out_of_range error; both are faults of the body.
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, ...": the bracketed id is noise.
    if (what.starts_with("[json.exception.")) {
      std::size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    throw PayloadError("JSON inválido: " + what);
  }
}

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

// ---------------------------------------------------------------------------------------------
// Listeners

std::vector<std::shared_ptr<Listener>> create_servers(std::shared_ptr<AgentState> state, int port) {
  std::vector<std::shared_ptr<Listener>> servers;
  servers.push_back(std::make_shared<TcpListener>(state, asio::ip::address_v4::loopback(), port));
  try {
    servers.push_back(std::make_shared<TcpListener>(state, asio::ip::address_v6::loopback(), port));
  } catch (const std::system_error& e) {
    log_info(LOG, "IPv6 loopback no disponible (" + error_text(e.code().value()) +
                      "); se escucha solo en 127.0.0.1");
  }
  return servers;
}

std::vector<ServingThread> serve_in_background(const std::vector<std::shared_ptr<Listener>>& servers) {
  std::vector<ServingThread> threads;
  for (const auto& server : servers) {
    auto finished = std::make_shared<std::promise<void>>();
    ServingThread t{"http-" + server->host(), finished->get_future().share()};
    std::thread([server, finished, name = t.name] {
      set_thread_name(name);
      try {
        server->serve();
      } catch (const std::exception& e) {
        log_error(LOG, std::string("Error en el servidor ") + name + ": " + e.what());
      }
      finished->set_value();
    }).detach();
    threads.push_back(std::move(t));
  }
  return threads;
}

}  // namespace agent
