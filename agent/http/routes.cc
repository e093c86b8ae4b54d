#include "agent/http/routes.h"

#include <cxxabi.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/version.h"
#include "agent/http/admission.h"
#include "agent/http/http.h"
#include "agent/http/web.h"
#include "agent/image/png.h"
#include "agent/jobs/drawer.h"
#include "agent/jobs/history.h"
#include "agent/jobs/jobs.h"
#include "agent/jobs/reprint.h"
#include "agent/jobs/tickets.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/print/printers.h"
#include "agent/render/render.h"
#include "agent/settings/config.h"
#include "agent/settings/destinations.h"

namespace agent {

namespace {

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

class Handler;
using RouteFn = void (Handler::*)();

// One row of the routes: method and route path, whether only the agent's own page (or a client
// without origin) may call it, and what runs. A segment "{name}" of the path stands for any one
// segment of at least one character, which the handler reads from the request's path.
struct Route {
  std::string_view method;
  std::string_view path;
  bool require_self;
  RouteFn handler;
};

// The route of `method` and `path`; `n` gets the number that a "{n}" of its path stands for.
const Route* find_route(std::string_view method, std::string_view path, long long* n = nullptr);

// The paths of a kept ticket's routes.
constexpr std::string_view TICKET_PICTURE = "/trabajos/{n}/vista.png";
constexpr std::string_view TICKET_REPRINT = "/trabajos/{n}/reimprimir";

// The segments of a path between its "/"s: "/pedidos/A-1" gives "", "pedidos" and "A-1".
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = path.find('/', at);
    out.push_back(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// A number of the history: digits without a leading zero, at most 18 of them.
std::optional<long long> history_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Whether `path` is `pattern`, segment by segment, where "{n}" stands for a number of the
// history (given in `n`) and any other "{name}" for one segment that is not empty.
bool path_matches(std::string_view pattern, std::string_view path, long long* n) {
  if (pattern.find('{') == std::string_view::npos) return pattern == path;
  const std::vector<std::string_view> want = segments_of(pattern);
  const std::vector<std::string_view> got = segments_of(path);
  if (want.size() != got.size()) return false;
  std::optional<long long> number;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{n}") {
      number = history_number(got[i]);
      if (!number) return false;
    } else if (want[i].starts_with('{') && want[i].ends_with('}')) {
      if (got[i].empty()) return false;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  if (n != nullptr && number) *n = *number;
  return true;
}

// The last segment of a route path, after its last "/".
std::string_view last_segment(std::string_view path) { return path.substr(path.rfind('/') + 1); }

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
  Handler(ClientStream& conn, std::shared_ptr<AgentState> state, int bound_port)
      : conn_(conn), state_(std::move(state)), bound_port_(bound_port), client_ip_(conn.peer_address()) {}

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
  // The ticket that the same body would print, as a PNG; failures answer as /imprimir's do.
  void post_vista_previa() {
    const Json body = read_json();
    const JobPreview preview = vista_previa(*state_, body, state_->cfg());
    const std::vector<std::uint8_t> png = encode_png(preview.imagen);
    auto headers = cors();
    headers.emplace_back("Content-Type", "image/png");
    send({200, std::move(headers), {{"Cache-Control", "no-store"}}, std::string(png.begin(), png.end())});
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
  void get_trabajos() {
    Json list = state_->history().newest_first();
    // An entry says that its ticket is kept for as long as it is.
    for (Json& entry : list) {
      const auto n = entry.find("n");
      if (entry.contains("ticket_guardado") &&
          (n == entry.end() || !n->is_number_integer() || !state_->tickets().holds(n->get<long long>()))) {
        entry.erase("ticket_guardado");
      }
    }
    answer_json(200, Json{{"ok", true}, {"trabajos", std::move(list)}});
  }
  // A kept ticket as a PNG, dot for dot as the preview draws it.
  void get_ticket_picture() {
    const std::optional<KeptTicket> t = state_->tickets().find(route_n_);
    if (!t) {
      answer_json(404, failure(no_kept_ticket_message(route_n_)));
      return;
    }
    const std::vector<std::uint8_t> png = encode_png(ticket_picture(*t));
    auto headers = cors();
    headers.emplace_back("Content-Type", "image/png");
    send({200, std::move(headers), {{"Cache-Control", "no-store"}}, std::string(png.begin(), png.end())});
  }
  // A kept ticket printed again; the answer is the new job's, as /imprimir gives it.
  void post_reimprimir() {
    attempt_.reimpresion_de = route_n_;
    const std::optional<KeptTicket> t = state_->tickets().find(route_n_);
    if (!t) {
      answer_json(404, failure(no_kept_ticket_message(route_n_)));
      return;
    }
    attempt_.tipo = t->tipo;
    Json answer = to_json(reimprimir(*state_, *t));
    answer["reimpresion_de"] = route_n_;
    answer_json(200, answer);
  }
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
  // The job of a request's `id` (percent-encoded in the path), for a client that lost the answer:
  // its JobResult as a repeated request gets it, 202 while it still prints, 404 when the agent
  // has none (never printed, failed, or long forgotten).
  void get_pedido() {
    const std::string_view raw = last_segment(verdict_.path);
    const std::optional<std::string> id = decoded_segment(raw);
    if (!id) {
      throw PayloadError("El id del pedido está mal codificado en la ruta: " + quote_literal(header_text(raw)));
    }
    const std::optional<JobLookup> found = job_by_id(*state_, *id);
    if (!found) {
      answer_json(404, failure("Trabajo desconocido: " + *id));
    } else if (found->running) {
      answer_json(202, Json{{"ok", true}, {"estado", "imprimiendo"}});
    } else {
      answer_json(200, found->result);
    }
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
    if (const Route* r = find_route(head_.method, verdict_.path, &route_n_)) {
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
      // The answer failed on its way out: the client went away after the work was done, and the
      // work stands as it ended (a printed ticket is in the history as printed).
      if (answer_started_) {
        log_debug(LOG, client_ip_ + " No se pudo enviar la respuesta a " + path + ": " + e.what());
        return;
      }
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
    long long n = 0;
    if (!attempt_.reimpresion_de && path_matches(TICKET_REPRINT, verdict_.path, &n)) attempt_.reimpresion_de = n;
    try {
      state_->history().add_failed(attempt_.tipo, status, message, attempt_.id, attempt_.reimpresion_de);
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

  // An error answer of the POST mapping, unless the failure came while the answer was written:
  // then the request's outcome is what that answer said, and nothing is added to the history.
  void answer_failure(int status, const std::string& message) {
    if (answer_started_) return;
    remember_failed_print(status, message);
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

  ClientStream& conn_;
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
  long long route_n_ = 0;  // the number in the route's path, for the routes of a kept ticket
};

bool is_print_route(std::string_view path) {
  return path == "/imprimir" || path == "/print" || path == "/prueba" || path == "/gaveta" ||
         path_matches(TICKET_REPRINT, path, nullptr);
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
    {"GET", "/pedidos/{id}", false, &Handler::get_pedido},
    {"GET", "/config", true, &Handler::get_config},
    {"GET", "/trabajos", true, &Handler::get_trabajos},
    {"GET", "/rechazos", true, &Handler::get_rechazos},
    {"GET", TICKET_PICTURE, true, &Handler::get_ticket_picture},
    {"POST", "/imprimir", false, &Handler::post_imprimir},
    {"POST", "/print", false, &Handler::post_imprimir},
    {"POST", "/vista-previa", false, &Handler::post_vista_previa},
    {"POST", "/prueba", true, &Handler::post_prueba},
    {"POST", "/gaveta", false, &Handler::post_gaveta},
    {"POST", "/config", true, &Handler::post_config},
    {"POST", TICKET_REPRINT, true, &Handler::post_reimprimir},
};

const Route* find_route(std::string_view method, std::string_view path, long long* n) {
  for (const Route& r : ROUTES) {
    if (r.method == method && path_matches(r.path, path, n)) return &r;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The routes table decides which paths only the agent's own page may use.

bool require_self(std::string_view method, std::string_view path) {
  if (const Route* r = find_route(method, path)) return r->require_self;
  return method == "POST";
}

bool has_route(std::string_view method, std::string_view path) { return find_route(method, path) != nullptr; }

void serve_connection(ClientStream& stream, std::shared_ptr<AgentState> state, int bound_port) {
  Handler(stream, std::move(state), bound_port).run();
}

}  // namespace agent
