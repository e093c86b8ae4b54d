#include "agent/jobs/jobs.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/print/escpos.h"
#include "agent/jobs/history.h"
#include "agent/jobs/locks.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/render/payload.h"
#include "agent/render/pool.h"
#include "agent/base/version.h"
#include "agent/print/printers.h"
#include "agent/print/readiness.h"
#include "agent/jobs/recent_ids.h"
#include "agent/base/text.h"
#include "agent/settings/destinations.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.jobs";
constexpr int MIN_COPIES = 1;
constexpr int MAX_COPIES = 10;
constexpr std::size_t TICKET_NAME_CHARS = 28;

// One job at a time builds its ticket and sends its copies, so copies of two jobs never
// interleave on a printer. Held inside _dispatch, and by a readiness check while it talks to the
// printer (many printers take one connection at a time). The lock of every destination for
// callers that bring no PrintLocks of their own.
std::timed_mutex print_mutex;

// How long a readiness check waits for a job to finish sending before it answers what it found
// last, so that it still answers within its 2 s.
constexpr std::chrono::milliseconds CHECK_LOCK_WAIT{300};

// The last check of each destination, for the answer given while a job is sending.
std::mutex checks_mutex;
std::map<std::string, Json> last_checks;  // guarded by checks_mutex

// The last finished job, replaced as a whole so a reader never sees half of one.
std::mutex last_job_mutex;
std::shared_ptr<const JobResult> last_job_record;  // guarded by last_job_mutex

const Json& member(const Json& object, const char* key) {
  static const Json absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// A member that must be text unless it is empty (an empty one leaves the choice to a fallback): a
// value of another JSON type is the caller's error.
const Json& text_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!is_empty(value) && !value.is_string()) throw PayloadError(std::string("El campo '") + key + "' debe ser texto");
  return value;
}

std::tm local_now() { return local_time(std::time(nullptr)); }

std::string format_time(const std::tm& t, const char* format) {
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, format, &t);
  return std::string(text, n);
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::u32string chars = to_u32(text);
  if (chars.size() <= count) return text;
  chars.resize(count);
  return to_utf8(chars);
}

int clamp_copies(long long n) {
  return static_cast<int>(std::clamp<long long>(n, MIN_COPIES, MAX_COPIES));
}

}  // namespace

std::string _impresora_override(const Json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return "";
  }
  if (!value.is_string()) throw PayloadError("El campo 'impresora' debe ser texto");
  std::string name = trim(value.get_ref<const std::string&>());
  // Only an installed printer may be picked by a request: file, device and network destinations
  // come from the settings alone, which only the agent's own page can change.
  for (const PrinterInfo& p : list_printers()) {
    if (p.nombre == name) return name;
  }
  throw PayloadError("Impresora no reconocida: " + quote_literal(name) +
                     "; configúrala desde la página del agente");
}

int _copias(const Json& value, int default_copias) {
  // Absent or null, or a value that is no whole number (2.5 as text, a list): the settings decide.
  return clamp_copies(value.is_null() ? default_copias : _to_whole(value).value_or(default_copias));
}

namespace {

TicketOptions ticket_options(const Config& cfg) {
  TicketOptions options;
  options.threshold = cfg.umbral;
  options.dither = cfg.dither;
  options.left_pad = cfg.margen_izq_puntos;
  options.feed_lines = cfg.lineas_avance;
  options.do_cut = cfg.cortar;
  options.drawer = cfg.abrir_gaveta;
  return options;
}

}  // namespace

JobResult _dispatch(const JobPages& pages,
                    const std::optional<std::vector<std::uint8_t>>& pdf_bytes,
                    const std::string& destination, int copias, const Config& cfg,
                    const std::string& kind, std::chrono::steady_clock::time_point started,
                    const std::optional<std::string>& id, const std::optional<std::string>& destino,
                    PrintLocks* locks) {
  const bool escpos = cfg.modo == "escpos";
  // The driver draws grey pages; dots are only ever asked for an ESC/POS ticket.
  if (!escpos && !pages.dots.empty()) throw std::logic_error("dots for the system's driver");
  long long total = 0;
  std::string channel;
  {
    // Released on every path out of this block, a failing copy included.
    std::lock_guard<std::timed_mutex> print_lock(_print_lock(locks, destination));
    if (escpos) {
      const TicketOptions options = ticket_options(cfg);
      const Bytes ticket = pages.dots.empty() ? build_ticket(pages.grey, options) : build_dot_ticket(pages.dots, options);
      for (int i = 0; i < copias; ++i) {
        channel = send_raw(destination, ticket);
        total += static_cast<long long>(ticket.size());
      }
    } else {
      for (int i = 0; i < copias; ++i) {
        channel = print_via_driver(destination, pages.grey, pdf_bytes, cfg.ancho_mm);
      }
    }
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;

  JobResult r;
  r.impresora = destination;
  r.canal = channel;
  r.modo = cfg.modo;
  r.tipo = kind;
  r.paginas = static_cast<int>(pages.dots.empty() ? pages.grey.size() : pages.dots.size());
  r.copias = copias;
  for (const PageImage& page : pages.grey) r.alto_px += page.height;
  for (const DotImage& page : pages.dots) r.alto_px += page.height;
  r.bytes = total;
  r.ms = round_half_even(elapsed.count());
  r.fecha = format_time(local_now(), "%Y-%m-%dT%H:%M:%S");
  r.destino = destino;

  auto record = std::make_shared<const JobResult>(r);
  {
    std::lock_guard<std::mutex> lock(last_job_mutex);
    last_job_record = std::move(record);
  }
  log_info(LOGGER, fmt::format("Impreso {} ({} pág., {} copia(s)) en {} vía {} en {} ms", r.tipo,
                               r.paginas, r.copias, r.impresora, r.canal, r.ms));
  job_history().add_printed(r, id);
  return r;
}

namespace {

// Where a request sends its job: a named destination of the settings, or the main settings.
struct JobPlace {
  Config cfg;                          // the settings the job prints with
  std::optional<std::string> destino;  // the entry's name, as the settings write it
  PrintLocks* locks = nullptr;
};

JobResult print_request(const Json& payload, const JobPlace& place, JobAttempt& attempt,
                        std::chrono::steady_clock::time_point started, const std::optional<std::string>& id);

}  // namespace

JobResult imprimir(const Json& payload, const Config& cfg, JobAttempt* attempt, PrintLocks* locks) {
  const auto started = std::chrono::steady_clock::now();
  if (!payload.is_object()) throw PayloadError("El cuerpo debe ser un objeto JSON");
  JobAttempt ignored;
  JobAttempt& seen = attempt != nullptr ? *attempt : ignored;
  const std::optional<std::string> id = request_id(member(payload, "id"));
  seen.id = id;
  // An `impresora` that names an entry of the settings' destinations is that entry, even where an
  // installed printer bears the same name; its width and mode decide how the job is drawn.
  JobPlace place{cfg, std::nullopt, locks};
  const Json& impresora = member(payload, "impresora");
  if (impresora.is_string()) {
    if (const Destino* d = find_destino(cfg, impresora.get_ref<const std::string&>())) {
      place.cfg = destino_config(cfg, *d);
      place.destino = d->nombre;
    }
  }
  if (!id) return print_request(payload, place, seen, started, id);
  RecentIds::Outcome outcome = recent_ids().run(
      *id, [&] { return print_request(payload, place, seen, std::chrono::steady_clock::now(), id); });
  if (outcome.repeated) {
    seen.tipo = outcome.result.tipo;
    seen.repeated = true;
    log_info(LOGGER, "Pedido repetido con id " + quote_literal(*id) + ": ya se imprimió (" + outcome.result.fecha +
                         "); no se imprime de nuevo");
  }
  return outcome.result;
}

namespace {

JobResult print_request(const Json& payload, const JobPlace& place, JobAttempt& attempt,
                        std::chrono::steady_clock::time_point started, const std::optional<std::string>& id) {
  const Config& cfg = place.cfg;

  // A non-empty `archivo` that is no text goes on to the decoder, which refuses it as empty;
  // `base64` is looked at only when `archivo` is empty.
  const Json& archivo = member(payload, "archivo");
  const Json& base64 = member(payload, "base64");
  static const Json no_content = "";
  const Json& content = !is_empty(archivo) ? archivo : !is_empty(base64) ? base64 : no_content;
  DecodedPayload decoded = decode_base64(content);

  const Json& tipo = text_member(payload, "tipo");
  std::string type = "application/pdf";
  if (!is_empty(tipo)) {
    type = tipo.get<std::string>();
  } else if (decoded.tipo) {
    type = *decoded.tipo;
  }
  const std::string kind = detect_kind(decoded.data, type);
  attempt.tipo = kind;
  const int width = ancho_puntos(cfg);

  // PDFs and images come from untrusted pages: the renderer (the agent's worker processes) opens
  // them, not this process. It takes the pages back when the job is done, printed or not.
  // An ESC/POS ticket's PDF pages and images come back as their dots, an eighth of the grey page.
  const std::shared_ptr<Renderer> renderer = current_renderer();
  const bool dots = cfg.modo == "escpos";
  const DotRule rule = ticket_options(cfg).dot_rule();
  JobPages pages;
  // The renderer's pages only: a text page is made here, and its memory, kept with the renderer's,
  // would serve no page it makes.
  struct Reused {
    Renderer& renderer;
    JobPages& pages;
    bool renderers;
    ~Reused() {
      if (!renderers) return;
      renderer.reuse(pages.grey);
      renderer.reuse(pages.dots);
    }
  } reused{*renderer, pages, kind == "pdf" || kind == "image"};
  std::optional<std::vector<std::uint8_t>> source_pdf;
  if (kind == "pdf") {
    if (dots) pages.dots = renderer->pdf_to_dots(decoded.data, width, rule);
    else pages.grey = renderer->pdf_to_images(decoded.data, width);
    source_pdf = std::move(decoded.data);
  } else if (kind == "image") {
    if (dots) pages.dots = renderer->image_to_dots(decoded.data, width, rule);
    else pages.grey = renderer->image_to_images(decoded.data, width);
  } else {
    pages.grey = text_to_images(utf8_with_replacement(decoded.data), width, DEFAULT_FONT_SIZE);
  }

  const int copies = _copias(member(payload, "copias"), cfg.copias);
  const std::string choice = place.destino ? "" : _impresora_override(member(payload, "impresora"));
  const std::string destination = resolve_printer(choice.empty() ? cfg.impresora : choice);
  return _dispatch(pages, source_pdf, destination, copies, cfg, kind, started, id, place.destino,
                   place.locks);
}

}  // namespace

std::string _test_ticket_text(const Config& cfg, const std::string& destination, int width_px,
                              const std::tm& when) {
  const std::string lines[] = {
      "MIRTAVEN PRINT AGENT",
      std::string("Version ") + APP_VERSION,
      "",
      "Prueba de impresion OK",
      format_time(when, "%d/%m/%Y %H:%M:%S"),
      "Impresora: " + first_chars(destination, TICKET_NAME_CHARS),
      fmt::format("Modo: {}  Ancho: {}mm ({}px)", cfg.modo, cfg.ancho_mm, width_px),
      "",
      "|------------------------------|",
      "Si esta linea se ve completa,",
      "el ancho esta bien configurado.",
  };
  std::string text = lines[0];
  for (std::size_t i = 1; i < std::size(lines); ++i) text += "\n" + lines[i];
  return text;
}

JobResult prueba(const Config& cfg, PrintLocks* locks, const std::optional<std::string>& destino) {
  const auto started = std::chrono::steady_clock::now();
  // Before anything is drawn, so a missing printer fails at once.
  const std::string destination = resolve_printer(cfg.impresora);
  const int width = ancho_puntos(cfg);
  const std::string text = _test_ticket_text(cfg, destination, width, local_now());
  JobPages pages;
  pages.grey = text_to_images(text, width, std::max(18, width / 20));
  return _dispatch(pages, std::nullopt, destination, 1, cfg, "prueba", started, std::nullopt, destino, locks);
}

std::optional<JobResult> last_job() {
  std::shared_ptr<const JobResult> record;
  {
    std::lock_guard<std::mutex> lock(last_job_mutex);
    record = last_job_record;
  }
  if (!record) return std::nullopt;
  return *record;
}

Json last_job_entry() {
  if (const std::optional<JobResult> last = last_job()) return to_json(*last);
  // Nothing printed in this run yet: the JobResult the history kept from the runs before, without
  // what the history adds to it.
  Json kept = job_history().newest_printed();
  if (kept.is_object()) kept.erase("id");
  return kept;
}

std::timed_mutex& _print_lock(PrintLocks* locks, const std::string& destination) {
  return locks != nullptr ? locks->of(destination) : print_mutex;
}

namespace {

Json readiness(const Config& cfg, PrintLocks* locks) {
  Json answer = Json::object();
  answer["ok"] = true;
  std::string destination;
  try {
    destination = resolve_printer(cfg.impresora);
  } catch (const PrinterError& e) {
    // The print error's own words: no job could print either.
    answer["impresora"] = nullptr;
    answer["canal"] = nullptr;
    answer["lista"] = false;
    answer["alcanzable"] = false;
    answer["detalle"] = e.what();
    return answer;
  }
  std::unique_lock<std::timed_mutex> print_lock(_print_lock(locks, destination), std::defer_lock);
  if (!print_lock.try_lock_for(CHECK_LOCK_WAIT)) {
    std::lock_guard lock(checks_mutex);
    if (auto it = last_checks.find(destination); it != last_checks.end()) return it->second;
    answer["impresora"] = destination;
    answer["canal"] = nullptr;
    answer["lista"] = true;
    answer["alcanzable"] = true;
    answer["detalle"] = "imprimiendo un trabajo";
    return answer;
  }
  const Readiness r = check_destination(destination, cfg.modo);
  print_lock.unlock();
  answer["impresora"] = destination;
  answer["canal"] = r.canal.empty() ? Json(nullptr) : Json(r.canal);
  answer["lista"] = r.lista;
  answer["alcanzable"] = r.alcanzable;
  answer["detalle"] = r.detalle;
  std::lock_guard lock(checks_mutex);
  last_checks[destination] = answer;
  return answer;
}

}  // namespace

Json printer_readiness(const Config& cfg, PrintLocks* locks, const std::optional<std::string>& destino) {
  Json answer = readiness(cfg, locks);
  if (destino) answer["destino"] = *destino;
  return answer;
}

}  // namespace agent
