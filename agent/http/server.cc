#include "agent/http/server.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <variant>

#include "agent/settings/config.h"
#include "agent/jobs/drawer.h"
#include "agent/jobs/history.h"
#include "agent/jobs/jobs.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/print/printers.h"
#include "agent/render/render.h"
#include "agent/base/text.h"
#include "agent/base/version.h"
#include "agent/http/web.h"
#include "agent/settings/destinations.h"

namespace agent {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* LOG = "agent.server";

// After an answer that left part of the request unread, how long the rest is drained before the
// socket closes (the staged close of RFC 9112 section 9.6): closing with unread input makes the
// kernel reset the connection, and a client's stack may then drop the answer it has not read yet.
constexpr auto LINGER_LIMIT = std::chrono::seconds(2);

std::string server_identity() { return std::string(APP_TITLE) + "/" + APP_VERSION; }

// What the configuration page may load and who may frame it (CSP Level 3).
constexpr const char* PAGE_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; frame-ancestors 'none'";

std::string demangled_type(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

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

class Handler;
using RouteFn = void (Handler::*)();

// One row of the routes: method and route path, whether only the agent's own page (or a client
// without origin) may call it, and what runs.
struct Route {
  std::string_view method;
  std::string_view path;
  bool require_self;
  RouteFn handler;
};

const Route* find_route(std::string_view method, std::string_view path);

// The status record: one settings snapshot, the destination a job would use now.
Json status_record(AgentState& state) {
  const Config c = state.cfg();
  Json impresora = nullptr;
  try {
    impresora = resolve_printer(c.impresora);
  } catch (const PrinterError&) {
  }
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
  r["ultimo_trabajo"] = last_job_entry(state);
  return r;
}

Json failure(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

// One connection: reads one request, admits it, runs its route and writes one HTTP/1.0 answer.
bool is_print_route(std::string_view path);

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
      log_error(LOG, "Error inesperado en " + verdict_.path + "\n" + describe(e));
      return;
    }
    try {
      if (!leftover_.empty() || body_unread_ || conn_.input_pending()) conn_.drain(LINGER_LIMIT);
    } catch (const std::exception&) {
    }
  }

  // The routes.
  void get_index() { answer_html(INDEX_HTML); }
  void get_estado() { answer_json(200, status_record(*state_)); }
  void get_impresoras() {
    Json list = Json::array();
    for (const PrinterInfo& p : list_printers()) list.push_back(to_json(p));
    answer_json(200, Json{{"ok", true}, {"impresoras", std::move(list)}});
  }
  void get_config() {
    Json answer{{"ok", true}, {"config", to_json(state_->cfg())}};
    // Until the next save, the page shows that the saved settings were damaged and where they are kept.
    if (const auto copia = state_->damaged_copy()) answer["config_danada"] = *copia;
    answer_json(200, answer);
  }
  void post_imprimir() {
    Json body = read_json();
    JobResult r = imprimir(*state_, body, state_->cfg(), &attempt_);
    Json answer = to_json(r);
    // The first answer again, saying that nothing was printed this time.
    if (attempt_.repeated) answer["repetido"] = true;
    answer_json(200, answer);
  }
  void post_prueba() {
    attempt_.tipo = "prueba";
    const Config cfg = state_->cfg();
    // {"destino": name} prints the test ticket on that entry of the settings; any other body
    // (none, no JSON, no object) is the main printer's test, as it always was.
    const std::optional<std::string> name = destino_member(optional_body());
    JobResult r = name ? test_on(cfg, destino_named(cfg, *name)) : prueba(*state_, cfg);
    answer_json(200, to_json(r));
  }
  void get_trabajos() { answer_json(200, Json{{"ok", true}, {"trabajos", state_->history().newest_first()}}); }
  void get_rechazos() {
    const Config c = state_->cfg();
    Json list = Json::array();
    for (const Refusal& r : state_->refusals().newest_first()) {
      Json entry = to_json(r);
      // Whether the settings admit it now, after "Permitir" on the page for instance.
      entry["permitido"] = origin_allowed(std::string_view(r.origen), c.origenes_permitidos);
      list.push_back(std::move(entry));
    }
    answer_json(200, Json{{"ok", true}, {"rechazos", std::move(list)}});
  }
  void get_impresora_estado() {
    const Config cfg = state_->cfg();
    const std::optional<std::string> asked = query_parameter(head_.target, "destino");
    if (asked && !trim(*asked).empty()) {
      const Destino& d = destino_named(cfg, *asked);
      answer_json(200, printer_readiness(*state_, destino_config(cfg, d), d.nombre));
      return;
    }
    answer_json(200, printer_readiness(*state_, cfg));
  }
  void post_gaveta() {
    attempt_.tipo = "gaveta";
    // No body at all counts as {}: the main printer's drawer.
    const Json body = body_length(head_.content_length) > 0 ? read_json() : Json::object();
    answer_json(200, drawer_answer(gaveta(*state_, body, state_->cfg())));
  }
  void post_config() {
    Json body = read_json();
    if (!body.is_object()) throw PayloadError("La configuración debe ser un objeto JSON");
    Config saved = state_->update(body);
    log_info(LOG, "Configuración actualizada: impresora=" + quote_literal(saved.impresora) +
                      " modo=" + saved.modo + " ancho=" + std::to_string(saved.ancho_mm) + "mm");
    answer_json(200, Json{{"ok", true}, {"config", to_json(saved)}});
  }

 private:
  void handle() {
    std::optional<std::string> block = read_head();
    if (!block) return;
    auto parsed = parse_head(*block);
    if (auto* error = std::get_if<LayerError>(&parsed)) {
      request_line_ = first_line(*block);
      answer_layer_error(*error);
      return;
    }
    head_ = std::move(std::get<RequestHead>(parsed));
    request_line_ = head_.request_line;
    if (head_.content_length) {
      auto n = parse_whole_number(*head_.content_length);
      body_unread_ = !n || *n > 0;
    }

    verdict_ = judge(head_, bound_port_, state_->cfg().origenes_permitidos);
    switch (verdict_.verdict) {
      case Verdict::unsupported_method:
        answer_layer_error({501, "Método no admitido (" + quote_literal(header_text(head_.method)) + ")"});
        break;
      case Verdict::bad_host: {
        const auto raw = head_.field("Host");
        log_warning(LOG, "Host rechazado en " + verdict_.path + ": " +
                             (raw ? quote_literal(header_text(*raw)) : "(ausente)"));
        send({421, {{"Content-Type", "application/json; charset=utf-8"}}, {}, dump_spaced(failure("Host no permitido"))});
        remember_failed_print(421, "Host no permitido");
        break;
      }
      case Verdict::refused:
        // A web site the settings do not know, unlike an allowed one on a route of the page's own.
        if (verdict_.origin_class == OriginClass::denied) {
          state_->refusals().record(verdict_.origin.value_or(""), verdict_.path);
        }
        if (head_.method == "OPTIONS") {
          send({403, {}, {}, ""});  // a refused preflight: no CORS, nothing logged beyond the access notice
        } else {
          log_warning(LOG, "Origen rechazado en " + verdict_.path + ": " + verdict_.origin.value_or(""));
          answer_json(403, failure("Origen no autorizado"));
          remember_failed_print(403, "Origen no autorizado: " + verdict_.origin.value_or(""));
        }
        break;
      case Verdict::preflight:
        send({204, cors(), {}, ""});
        break;
      case Verdict::route:
      case Verdict::no_route:
        run_mapped();
        break;
    }
  }

  void run_route() {
    if (const Route* r = find_route(head_.method, verdict_.path)) {
      (this->*(r->handler))();
    } else {
      answer_json(404, failure("Ruta no encontrada: " + verdict_.path));
    }
  }

  // The one error mapping of every route, GET and POST alike, from reading the body to writing the
  // answer, so that no route's failure leaves a request without an answer.
  void run_mapped() {
    const std::string& path = verdict_.path;
    try {
      run_route();
    } catch (const PayloadError& e) {
      log_warning(LOG, "Solicitud inválida en " + path + ": " + e.what());
      answer_failure(400, e.what());
    } catch (const PrinterError& e) {
      log_error(LOG, "Error de impresora en " + path + ": " + e.what());
      answer_failure(502, e.what());
    } catch (const std::exception& e) {
      log_error(LOG, "Error inesperado en " + path + "\n" + describe(e));
      answer_failure(500, std::string("Error interno: ") + e.what());
    } catch (...) {
      log_error(LOG, "Error inesperado en " + path + "\nexcepción de tipo desconocido");
      answer_failure(500, "Error interno: excepción de tipo desconocido");
    }
  }

  // A print request that was refused or failed goes into the job history, with the answer's
  // status and message; nothing for other routes.
  void remember_failed_print(int status, const std::string& message) {
    if (head_.method != "POST" || !is_print_route(verdict_.path)) return;
    try {
      state_->history().add_failed(attempt_.tipo, status, message, attempt_.id);
    } catch (const std::exception& e) {
      log_warning(LOG, std::string("No se pudo anotar el trabajo fallido: ") + e.what());
    }
  }

  // The request line and headers, up to the blank line; leftover_ keeps what came after it.
  // Nothing when the client closed or stalled first, or when the layer has already answered.
  std::optional<std::string> read_head() {
    std::string buf;
    std::size_t scanned = 0;
    std::array<char, 8192> chunk;
    for (;;) {
      const HeadFraming f = frame_head(buf, scanned);
      buf.erase(0, f.skipped);
      scanned = f.scanned;
      switch (f.state) {
        case HeadFraming::State::complete:
          leftover_ = buf.substr(f.end - f.skipped);
          buf.resize(f.end - f.skipped);
          return buf;
        case HeadFraming::State::line_too_long:
          request_line_ = first_line(buf);
          answer_layer_error({414, "Línea de solicitud demasiado larga"});
          return std::nullopt;
        case HeadFraming::State::block_too_large:
          request_line_ = first_line(buf);
          answer_layer_error({431, "Cabeceras demasiado grandes"});
          return std::nullopt;
        case HeadFraming::State::incomplete:
          break;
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

  // The body as JSON when it is one, nothing when there is none or it can't be read as JSON.
  std::optional<Json> optional_body() {
    long long length = 0;
    try {
      length = body_length(head_.content_length);
    } catch (const std::runtime_error&) {
      return std::nullopt;  // a Content-Length that is no number
    }
    if (length <= 0) return std::nullopt;
    try {
      return read_json();
    } catch (const PayloadError&) {
      return std::nullopt;
    }
  }

  // The `destino` of a body: nothing when the body is none or no object, or the member is
  // absent, null or empty. Throws PayloadError for a member that is no text.
  static std::optional<std::string> destino_member(const std::optional<Json>& body) {
    if (!body || !body->is_object()) return std::nullopt;
    const auto it = body->find("destino");
    if (it == body->end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw PayloadError("El campo 'destino' debe ser texto");
    const std::string name = trim(it->get_ref<const std::string&>());
    if (name.empty()) return std::nullopt;
    return name;
  }

  JobResult test_on(const Config& cfg, const Destino& d) {
    return prueba(*state_, destino_config(cfg, d), d.nombre);
  }

  Json read_json() {
    const long long length = body_length(head_.content_length);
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

  std::vector<std::pair<std::string, std::string>> cors() const {
    return cors_headers(verdict_.origin, verdict_.origin_class);
  }

  // Every answer goes out here, whole, after its access notice.
  void send(const Answer& answer) {
    log_access("\"" + printable(request_line_) + "\" " + std::to_string(answer.status) + " -");
    answer_started_ = true;
    conn_.write_all(answer_bytes(answer, server_identity(), std::chrono::system_clock::now()));
  }

  void answer_json(int status, const Json& body) {
    auto headers = cors();
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    send({status, std::move(headers), {{"Cache-Control", "no-store"}}, dump_spaced(body)});
  }

  // The page may be framed by no site at all, so that none can lay it under a click it hides
  // and print or save with the page's own origin; it runs only its own inline style and script,
  // shows only its inline icon, and talks only to the agent it came from.
  void answer_html(std::string_view text) {
    auto headers = cors();
    headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    send({200,
          std::move(headers),
          {{"X-Frame-Options", "DENY"},
           {"Content-Security-Policy", PAGE_POLICY},
           {"X-Content-Type-Options", "nosniff"}},
          std::string(text)});
  }

  // The layer's own answers (malformed request, unsupported method, oversized header block):
  // no Host check, no admission, no CORS.
  void answer_layer_error(const LayerError& e) {
    log_access("código " + std::to_string(e.status) + ", mensaje: " + e.message);
    std::string body = std::to_string(e.status) + " " + reason_phrase(e.status) + ": " + e.message + "\n";
    // An answer to HEAD has no body.
    if (head_.method == "HEAD") body.clear();
    send({e.status, {{"Connection", "close"}, {"Content-Type", "text/plain; charset=utf-8"}}, {}, body});
  }

  // An error answer of the POST mapping, unless the failure came while the answer was written.
  void answer_failure(int status, const std::string& message) {
    remember_failed_print(status, message);
    if (answer_started_) return;
    try {
      answer_json(status, failure(message));
    } catch (const std::exception& e) {
      log_debug(LOG, client_ip_ + " No se pudo enviar la respuesta de error: " + e.what());
    }
  }

  // The access log: every notice of the HTTP layer, at DEBUG.
  void log_access(const std::string& notice) {
    if (log_enabled(Level::debug)) log_debug(LOG, client_ip_ + " " + notice);
  }

  static std::string describe(const std::exception& e) {
    return "excepción " + demangled_type(typeid(e)) + ": " + e.what();
  }

  ConnectionIo& io_;
  Connection conn_;
  std::shared_ptr<AgentState> state_;
  int bound_port_;
  std::string client_ip_;
  std::string request_line_;
  RequestHead head_;
  RequestVerdict verdict_;
  std::string leftover_;      // bytes received after the header block, not yet consumed
  bool body_unread_ = false;  // the request announced a body that was not read
  bool answer_started_ = false;
  JobAttempt attempt_;  // what a print request made known before it ended
};

bool is_print_route(std::string_view path) {
  return path == "/imprimir" || path == "/print" || path == "/prueba" || path == "/gaveta";
}

// GET and POST routes; a path without a row answers 404 after admission, which for POST asks for
// the agent's own page (require_self) and for GET does not.
constexpr Route ROUTES[] = {
    {"GET", "/", false, &Handler::get_index},
    {"GET", "/estado", false, &Handler::get_estado},
    {"GET", "/status", false, &Handler::get_estado},
    {"GET", "/health", false, &Handler::get_estado},
    {"GET", "/impresoras", false, &Handler::get_impresoras},
    {"GET", "/impresora/estado", false, &Handler::get_impresora_estado},
    {"GET", "/config", true, &Handler::get_config},
    {"GET", "/trabajos", true, &Handler::get_trabajos},
    {"GET", "/rechazos", true, &Handler::get_rechazos},
    {"POST", "/imprimir", false, &Handler::post_imprimir},
    {"POST", "/print", false, &Handler::post_imprimir},
    {"POST", "/prueba", true, &Handler::post_prueba},
    {"POST", "/gaveta", false, &Handler::post_gaveta},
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

// The connections of one agent's listeners, each served on a thread of its own that is owned
// here: finish() waits for them, cuts those that are still open after a while and joins every
// thread, so nothing outlives the stop.
//
// The memory that connections' threads used goes back to the system when the last open
// connection ends, at most once every TRIM_EVERY, and once more when no connection has been open
// for TRIM_EVERY. Given back each time, it went back between the jobs of a run of tickets and each
// next job had to fault it in again; never given back during a long run, it would pile up. The
// quiet that follows a run is waited for by the thread of the run's last connection, so that an
// idle agent has nothing to wake up for.
constexpr std::chrono::milliseconds TRIM_EVERY{500};

class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  // `sends`: the stop of the jobs' sends to printers, which finish() gives along with the cut.
  explicit Connections(StopSource& sends) : sends_(sends) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() { end(Clock::now(), false); }

  // Serves `io` on a new thread with `serve`, whose exceptions it logs. Throws what starting a
  // thread throws.
  void start(std::shared_ptr<ConnectionIo> io, std::function<void(ConnectionIo&)> serve) {
    std::list<Open> finished;
    std::unique_lock lock(mutex_);
    take_finished(finished);
    const auto it = open_.emplace(open_.end());
    it->io = io.get();
    ++serving_;
    try {
      it->thread = std::thread([this, it, io = std::move(io), serve = std::move(serve)]() mutable {
        run(it, std::move(io), serve);
      });
    } catch (...) {
      --serving_;
      open_.erase(it);
      throw;
    }
    lock.unlock();
    join(finished);
  }

  // Gives the open connections until `give_up` to end, then cuts the sockets of the rest (their
  // reads and writes fail at once) and the sends of their jobs, and waits for every thread, the
  // one waiting for the quiet included. Idempotent.
  void finish(Clock::time_point give_up) { end(give_up, true); }

 private:
  void end(Clock::time_point give_up, bool stop_sends) {
    std::list<Open> all;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
      changed_.wait_until(lock, give_up, [this] { return serving_ == 0; });
      if (stop_sends && serving_ > 0) sends_.stop();
      for (Open& c : open_) {
        if (!c.closed) cut(*c.io);
      }
      changed_.wait(lock, [this] { return serving_ == 0 && !waiting_; });
      all.splice(all.end(), open_);
    }
    join(all);
  }

  struct Open {
    ConnectionIo* io = nullptr;
    std::thread thread;
    bool closed = false;  // the socket is closed: it is not cut; guarded by mutex_
    bool ended = false;   // the thread has nothing left to do; guarded by mutex_
  };

  void run(std::list<Open>::iterator it, std::shared_ptr<ConnectionIo> io,
           const std::function<void(ConnectionIo&)>& serve) {
    try {
      serve(*io);
    } catch (const std::exception& e) {
      log_error(LOG, std::string("Error inesperado en una conexión: ") + e.what());
    } catch (...) {
      log_error(LOG, "Error inesperado en una conexión");
    }
    std::unique_lock lock(mutex_);
    // The connection is closed here, before any wait for the quiet below: the client reads the
    // answer to its end only once the socket is closed. Under the lock, so that finish() never
    // cuts a descriptor that is closed (and may already be another file's).
    error_code ignored;
    io->socket.close(ignored);
    it->closed = true;
    lock.unlock();
    io.reset();
    lock.lock();
    // The last of a burst of connections has the memory their threads used given back to the
    // system shortly, so a thousand idle clients leave no trace once they are gone.
    if (--serving_ == 0) ended_last(lock);
    it->ended = true;
    changed_.notify_all();
  }

  // Only the system's shutdown of the descriptor, which is safe beside the connection's own
  // thread: its pending read or write then ends.
  static void cut(ConnectionIo& io) {
    error_code ignored;
    io.socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Called with the lock held as the last open connection ends. Waits on the calling thread until
  // no connection has ended for TRIM_EVERY, then gives the memory back. One thread waits at a
  // time: the others of a run end at once, so that a run of tickets leaves no crowd of waiting
  // threads (each with its memory) behind it. A connection open when the wait is over takes it up
  // again when it ends.
  void ended_last(std::unique_lock<std::mutex>& lock) {
    last_end_ = Clock::now();
    due_ = true;
    if (last_end_ - last_trim_ >= TRIM_EVERY) {
      trim(lock);
      return;
    }
    if (waiting_) return;
    waiting_ = true;
    while (!stopping_ && serving_ == 0 && due_) {
      const Clock::time_point wake = last_end_ + TRIM_EVERY;
      changed_.wait_until(lock, wake);
      if (!stopping_ && serving_ == 0 && due_ && Clock::now() - last_end_ >= TRIM_EVERY) {
        trim(lock);
        break;
      }
    }
    waiting_ = false;
    changed_.notify_all();
  }

  void trim(std::unique_lock<std::mutex>& lock) {
    due_ = false;
    last_trim_ = Clock::now();
    lock.unlock();
    release_free_memory();
    lock.lock();
  }

  // Moves the connections whose threads are done into `out`, to be joined without the lock.
  void take_finished(std::list<Open>& out) {
    for (auto it = open_.begin(); it != open_.end();) {
      const auto next = std::next(it);
      if (it->ended) out.splice(out.end(), open_, it);
      it = next;
    }
  }

  static void join(std::list<Open>& done) {
    for (Open& c : done) c.thread.join();
  }

  StopSource& sends_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Open> open_;           // guarded by mutex_
  int serving_ = 0;                // connections whose socket is open; guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool due_ = false;               // a connection ended since the last trim; guarded by mutex_
  bool waiting_ = false;           // a thread waits for the quiet after a run; guarded by mutex_
  Clock::time_point last_end_{};   // when the last connection ended; guarded by mutex_
  Clock::time_point last_trim_{};  // when the memory was last given back; guarded by mutex_
};

// A loopback listener: bind and listen at construction, accept loop in serve().
class TcpListener final : public Listener {
 public:
  TcpListener(std::shared_ptr<AgentState> state, std::shared_ptr<Connections> connections,
              const asio::ip::address& address, int port)
      : state_(std::move(state)), connections_(std::move(connections)), acceptor_(ioc_) {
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

  void finish(std::chrono::steady_clock::time_point give_up) override { connections_->finish(give_up); }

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
      connections_->start(std::move(io), [state = state_, port = port_](ConnectionIo& c) {
        Handler(c, state, port).run();
      });
    } catch (const std::exception& e) {
      log_warning(LOG, std::string("No se pudo atender una conexión: ") + e.what());
    }
  }

  std::shared_ptr<AgentState> state_;
  std::shared_ptr<Connections> connections_;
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
// The routes table decides which paths only the agent's own page may use.

bool require_self(std::string_view method, std::string_view path) {
  if (const Route* r = find_route(method, path)) return r->require_self;
  return method == "POST";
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
    v.verdict = find_route(head.method, v.path) ? Verdict::route : Verdict::no_route;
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

// ---------------------------------------------------------------------------------------------
// Listeners

std::vector<std::shared_ptr<Listener>> create_servers(std::shared_ptr<AgentState> state, int port) {
  std::vector<std::shared_ptr<Listener>> servers;
  const auto connections = std::make_shared<Connections>(state->stopping());
  servers.push_back(std::make_shared<TcpListener>(state, connections, asio::ip::address_v4::loopback(), port));
  try {
    servers.push_back(std::make_shared<TcpListener>(state, connections, asio::ip::address_v6::loopback(), port));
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
    ServingThread t;
    t.name = "http-" + server->host();
    t.done = finished->get_future().share();
    t.listener = server;
    t.thread = std::thread([server, finished, name = t.name] {
      set_thread_name(name);
      try {
        server->serve();
      } catch (const std::exception& e) {
        log_error(LOG, std::string("Error en el servidor ") + name + ": " + e.what());
      }
      finished->set_value();
    });
    threads.push_back(std::move(t));
  }
  return threads;
}

ServingThread::~ServingThread() {
  if (!thread.joinable()) return;
  listener->stop();
  thread.join();
}

}  // namespace agent
