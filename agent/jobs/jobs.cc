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
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/render/payload.h"
#include "agent/render/pool.h"
#include "agent/base/version.h"
#include "agent/print/printers.h"
#include "agent/jobs/recent_ids.h"
#include "agent/jobs/tickets.h"
#include "agent/base/text.h"
#include "agent/settings/destinations.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.jobs";
constexpr int MIN_COPIES = 1;
constexpr int MAX_COPIES = 10;
constexpr std::size_t TICKET_NAME_CHARS = 28;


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

int _columnas(const Json& value, int default_columnas) {
  if (value.is_null()) return default_columnas;
  // The setting's own conversion and range: "48" is 48, 100 is 64, 2.5 as text the settings' value.
  const std::optional<Json> n = normalize_setting("columnas_texto", value);
  return n ? n->get<int>() : default_columnas;
}

JobPages _text_pages(std::string_view text, int width_px, int columnas, int font_size) {
  TextPage drawn =
      columnas == 0 ? draw_text(text, width_px, font_size)
                    : draw_text(text, width_px, font_size_for_columns(columnas, width_px), TextCells::exact);
  if (drawn.cut_lines > 0) {
    log_warning(LOGGER,
                fmt::format("{} líneas del texto no caben en el ancho y se cortaron", drawn.cut_lines));
  }
  JobPages pages;
  pages.cut_lines = drawn.cut_lines;
  pages.grey.push_back(std::move(drawn.page));
  return pages;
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

// The ESC/POS stream of a job's pages with the settings' options: what every copy sends, and what
// a preview decodes.
Bytes job_ticket(const JobPages& pages, const Config& cfg) {
  const TicketOptions options = ticket_options(cfg);
  return pages.dots.empty() ? build_ticket(pages.grey, options) : build_dot_ticket(pages.dots, options);
}

}  // namespace

JobResult _record_printed(AgentState& state, JobResult r, std::chrono::steady_clock::time_point started,
                          const std::optional<std::string>& id, const Config& cfg, KeptTicket* ticket,
                          std::optional<long long> reimpresion_de) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  r.ms = round_half_even(elapsed.count());
  r.fecha = local_timestamp();
  state.set_last_job(r);
  if (reimpresion_de) {
    log_info(LOGGER, fmt::format("Reimpreso el ticket {} ({}, {} pág., {} copia(s)) en {} vía {} en {} ms",
                                 *reimpresion_de, r.tipo, r.paginas, r.copias, r.impresora, r.canal, r.ms));
  } else {
    log_info(LOGGER, fmt::format("Impreso {} ({} pág., {} copia(s)) en {} vía {} en {} ms", r.tipo,
                                 r.paginas, r.copias, r.impresora, r.canal, r.ms));
  }
  // The shop's receipts, kept under the entry's number; a test ticket is none of them.
  JobHistory::KeepTicket keep;
  if (ticket != nullptr && cfg.guardar_tickets && r.tipo != "prueba") {
    ticket->impresora = r.impresora;
    ticket->destino = r.destino;
    ticket->modo = r.modo;
    ticket->tipo = r.tipo;
    ticket->ancho_mm = cfg.ancho_mm;
    ticket->paginas = r.paginas;
    ticket->alto_px = r.alto_px;
    keep = [&](long long n) -> std::optional<std::string> {
      ticket->n = n;
      if (!state.tickets().keep(*ticket)) return std::nullopt;
      return std::string(ticket->pages.empty() ? KEPT_STREAM : KEPT_PAGES);
    };
  }
  state.history().add_printed(r, id, reimpresion_de, keep);
  return r;
}

JobResult _dispatch(AgentState& state, const JobPages& pages,
                    const std::optional<std::vector<std::uint8_t>>& pdf_bytes,
                    const std::string& destination, int copias, const Config& cfg,
                    const std::string& kind, std::chrono::steady_clock::time_point started,
                    const std::optional<std::string>& id, const std::optional<std::string>& destino) {
  const bool escpos = print_mode_of(cfg) == PrintMode::escpos;
  // The driver draws grey pages; dots are only ever asked for an ESC/POS ticket.
  if (!escpos && !pages.dots.empty()) throw std::logic_error("dots for the system's driver");
  long long total = 0;
  std::string channel;
  KeptTicket kept;
  {
    // Released on every path out of this block, a failing copy included.
    std::lock_guard<std::timed_mutex> print_lock(state.print_lock(destination));
    if (escpos) {
      kept.stream = job_ticket(pages, cfg);
      for (int i = 0; i < copias; ++i) {
        channel = send_raw(destination, kept.stream, JOB_NAME, &state.stopping());
        total += static_cast<long long>(kept.stream.size());
      }
    } else {
      for (int i = 0; i < copias; ++i) {
        channel = print_via_driver(destination, pages.grey, pdf_bytes, cfg.ancho_mm, JOB_NAME, &state.stopping());
      }
    }
  }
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
  r.destino = destino;
  r.lineas_cortadas = pages.cut_lines;
  if (!escpos && cfg.guardar_tickets && kind != "prueba") kept.pages = pages.grey;
  return _record_printed(state, std::move(r), started, id, cfg, &kept);
}

namespace {

void refuse_encoded_unless_allowed(const Config& cfg) {
  if (!cfg.permitir_escpos) {
    throw PayloadError("Los tickets ESC/POS están desactivados; actívalos en la página del agente");
  }
  // The system's driver takes pages, not a printer's own commands.
  if (print_mode_of(cfg) != PrintMode::escpos) throw PayloadError("Los tickets ESC/POS solo se envían a impresoras en modo ESC/POS");
}

}  // namespace

JobResult _dispatch_encoded(AgentState& state, std::span<const std::uint8_t> ticket, const std::string& destination,
                            int copias, const Config& cfg, std::chrono::steady_clock::time_point started,
                            const std::optional<std::string>& id, const std::optional<std::string>& destino) {
  refuse_encoded_unless_allowed(cfg);
  long long total = 0;
  std::string channel;
  {
    // The same lock as every other job's, so this ticket's copies never interleave with theirs.
    std::lock_guard<std::timed_mutex> print_lock(state.print_lock(destination));
    for (int i = 0; i < copias; ++i) {
      channel = send_raw(destination, ticket, JOB_NAME, &state.stopping());
      total += static_cast<long long>(ticket.size());
    }
  }
  JobResult r;
  r.impresora = destination;
  r.canal = channel;
  r.modo = cfg.modo;
  r.tipo = ENCODED_KIND;
  r.copias = copias;
  r.bytes = total;
  r.destino = destino;
  KeptTicket kept;
  if (cfg.guardar_tickets) kept.stream.assign(ticket.begin(), ticket.end());
  return _record_printed(state, std::move(r), started, id, cfg, &kept);
}

namespace {

// Where a request sends its job: a named destination of the settings, or the main settings.
struct JobPlace {
  Config cfg;                          // the settings the job prints with
  std::optional<std::string> destino;  // the entry's name, as the settings write it
};

// An `impresora` that names an entry of the settings' destinations is that entry, even where an
// installed printer bears the same name; its width and mode decide how the job is drawn.
JobPlace place_of(const Json& payload, const Config& cfg) {
  JobPlace place{cfg, std::nullopt};
  const Json& impresora = member(payload, "impresora");
  if (impresora.is_string()) {
    if (const Destino* d = find_destino(cfg, impresora.get_ref<const std::string&>())) {
      place.cfg = destino_config(cfg, *d);
      place.destino = d->nombre;
    }
  }
  return place;
}

// A job's pages, handed back to the renderer that made them when the job is done, printed,
// previewed or failed. Text pages are made here: their memory, kept with the renderer's, would
// serve no page it makes, so they have no renderer.
class RenderedPages {
 public:
  RenderedPages() = default;
  RenderedPages(RenderedPages&& other) noexcept
      : pages(std::move(other.pages)), renderer_(std::exchange(other.renderer_, nullptr)) {}
  RenderedPages& operator=(RenderedPages&&) = delete;
  ~RenderedPages() {
    if (!renderer_) return;
    renderer_->reuse(pages.grey);
    renderer_->reuse(pages.dots);
  }

  // The pages go back to `renderer` when done.
  void return_to(std::shared_ptr<Renderer> renderer) { renderer_ = std::move(renderer); }

  JobPages pages;

 private:
  std::shared_ptr<Renderer> renderer_;
};

// A request made ready to send: everything a print decides before the print lock, which a preview
// decides the same way.
struct PreparedJob {
  JobPlace place;
  std::string kind;
  RenderedPages rendered;
  std::optional<std::vector<std::uint8_t>> source_pdf;
  std::optional<Bytes> encoded;  // a ticket the billing application encoded itself, sent as it came
  std::string destination;
  int copias = 1;
};

PreparedJob prepare_request(AgentState& state, const Json& payload, JobPlace place, JobAttempt& attempt) {
  PreparedJob job;
  job.place = std::move(place);
  const Config& cfg = job.place.cfg;
  // The request's printer: the named entry's, else an installed printer it names, else the settings'.
  const auto destination_of = [&] {
    const std::string choice = job.place.destino ? "" : _impresora_override(member(payload, "impresora"));
    return resolve_printer(choice.empty() ? cfg.impresora : choice);
  };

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
  // A ticket the billing application encoded itself goes out as it came, after the same choice of
  // copies and printer as any other; the settings may refuse it before the printer is looked at.
  if (is_encoded_ticket(decoded.data, type)) {
    attempt.tipo = ENCODED_KIND;
    job.kind = ENCODED_KIND;
    refuse_encoded_unless_allowed(cfg);
    job.copias = _copias(member(payload, "copias"), cfg.copias);
    job.destination = destination_of();
    job.encoded = std::move(decoded.data);
    return job;
  }
  const ContentKind kind = detect_kind(decoded.data, type);
  attempt.tipo = kind_name(kind);
  job.kind = kind_name(kind);
  const int width = ancho_puntos(cfg);

  // PDFs and images come from untrusted pages: the renderer (the agent's worker processes) opens
  // them, not this process. An ESC/POS ticket's PDF pages and images come back as their dots, an
  // eighth of the grey page.
  const std::shared_ptr<Renderer> renderer = state.renderer();
  const bool dots = print_mode_of(cfg) == PrintMode::escpos;
  const DotRule rule = ticket_options(cfg).dot_rule();
  if (kind != ContentKind::text) job.rendered.return_to(renderer);
  JobPages& pages = job.rendered.pages;
  if (kind == ContentKind::pdf) {
    if (dots) pages.dots = renderer->pdf_to_dots(decoded.data, width, rule);
    else pages.grey = renderer->pdf_to_images(decoded.data, width);
    job.source_pdf = std::move(decoded.data);
  } else if (kind == ContentKind::image) {
    if (dots) pages.dots = renderer->image_to_dots(decoded.data, width, rule);
    else pages.grey = renderer->image_to_images(decoded.data, width);
  } else {
    pages = _text_pages(utf8_with_replacement(decoded.data), width,
                        _columnas(member(payload, "columnas"), cfg.columnas_texto));
  }

  job.copias = _copias(member(payload, "copias"), cfg.copias);
  job.destination = destination_of();
  return job;
}

// The test ticket, one copy, to the destination of `cfg`.
PreparedJob prepare_test(const Config& cfg, const std::optional<std::string>& destino) {
  PreparedJob job;
  job.place = JobPlace{cfg, destino};
  job.kind = "prueba";
  // Before anything is drawn, so a missing printer fails at once.
  job.destination = resolve_printer(cfg.impresora);
  const int width = ancho_puntos(cfg);
  const std::string text = _test_ticket_text(cfg, job.destination, width, local_now());
  // Drawn as the settings draw text tickets, so that it shows their size when they set columns.
  job.rendered.pages = _text_pages(text, width, cfg.columnas_texto, std::max(18, width / 20));
  return job;
}

JobResult send_prepared(AgentState& state, const PreparedJob& job, std::chrono::steady_clock::time_point started,
                        const std::optional<std::string>& id) {
  if (job.encoded) {
    return _dispatch_encoded(state, *job.encoded, job.destination, job.copias, job.place.cfg, started, id,
                             job.place.destino);
  }
  return _dispatch(state, job.rendered.pages, job.source_pdf, job.destination, job.copias, job.place.cfg, job.kind,
                   started, id, job.place.destino);
}

// What the job would put on paper: an ESC/POS ticket's stream decoded back dot for dot, the
// pages the system's driver would get.
PageImage preview_of(const PreparedJob& job) {
  if (job.encoded) return stream_picture(*job.encoded);
  if (print_mode_of(job.place.cfg) == PrintMode::escpos) return stream_picture(job_ticket(job.rendered.pages, job.place.cfg));
  return pages_picture(job.rendered.pages.grey);
}

// Whether a preview request asks for the test ticket: its `prueba` true; absent, null or false
// for the content of the request.
bool wants_test_ticket(const Json& payload) {
  const Json& value = member(payload, "prueba");
  if (value.is_null()) return false;
  if (!value.is_boolean()) throw PayloadError("El campo 'prueba' debe ser true o false");
  return value.get<bool>();
}

}  // namespace

JobResult imprimir(AgentState& state, const Json& payload, const Config& cfg, JobAttempt* attempt) {
  const auto started = std::chrono::steady_clock::now();
  if (!payload.is_object()) throw PayloadError("El cuerpo debe ser un objeto JSON");
  JobAttempt ignored;
  JobAttempt& seen = attempt != nullptr ? *attempt : ignored;
  const std::optional<std::string> id = request_id(member(payload, "id"));
  seen.id = id;
  const JobPlace place = place_of(payload, cfg);
  const auto print = [&](std::chrono::steady_clock::time_point from) {
    return send_prepared(state, prepare_request(state, payload, place, seen), from, id);
  };
  if (!id) return print(started);
  RecentIds::Outcome outcome = state.recent_ids().run(*id, [&] { return print(std::chrono::steady_clock::now()); });
  if (outcome.repeated) {
    seen.tipo = outcome.result.tipo;
    seen.repeated = true;
    log_info(LOGGER, "Pedido repetido con id " + quote_literal(*id) + ": ya se imprimió (" + outcome.result.fecha +
                         "); no se imprime de nuevo");
  }
  return outcome.result;
}

JobPreview vista_previa(AgentState& state, const Json& payload, const Config& cfg) {
  const auto started = std::chrono::steady_clock::now();
  if (!payload.is_object()) throw PayloadError("El cuerpo debe ser un objeto JSON");
  const JobPlace place = place_of(payload, cfg);
  JobAttempt ignored;
  const PreparedJob job =
      wants_test_ticket(payload) ? prepare_test(place.cfg, place.destino) : prepare_request(state, payload, place, ignored);
  JobPreview preview;
  preview.tipo = job.kind;
  preview.impresora = job.destination;
  preview.imagen = preview_of(job);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  log_info(LOGGER, fmt::format("Vista previa de {} ({} x {} px) para {} en {} ms", preview.tipo, preview.imagen.width,
                               preview.imagen.height, preview.impresora, round_half_even(elapsed.count())));
  return preview;
}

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

JobResult prueba(AgentState& state, const Config& cfg, const std::optional<std::string>& destino) {
  const auto started = std::chrono::steady_clock::now();
  return send_prepared(state, prepare_test(cfg, destino), started, std::nullopt);
}

namespace {

// A printed job's history entry as its JobResult: without what the history adds to it.
Json without_history_members(Json entry) {
  if (entry.is_object()) {
    for (const char* key : {"id", "n", "reimpresion_de", "ticket_guardado"}) entry.erase(key);
  }
  return entry;
}

}  // namespace

std::optional<JobLookup> job_by_id(const AgentState& state, const std::string& id) {
  // The recent ids first: a job is there from its start, and the history has it before it is
  // marked as printed there, so a job that ends meanwhile is found in one or the other.
  if (const std::optional<RecentIds::Found> found = state.recent_ids().find(id)) {
    if (found->running) return JobLookup{true, nullptr};
    Json answer = to_json(found->result);
    answer["repetido"] = true;
    return JobLookup{false, std::move(answer)};
  }
  Json kept = state.history().printed_with_id(id);
  if (!kept.is_object()) return std::nullopt;
  kept = without_history_members(std::move(kept));
  kept["repetido"] = true;
  return JobLookup{false, std::move(kept)};
}

Json last_job_entry(const AgentState& state) {
  if (const std::optional<JobResult> last = state.last_job()) return to_json(*last);
  // Nothing printed in this run yet: the JobResult the history kept from the runs before, without
  // what the history adds to it.
  return without_history_members(state.history().newest_printed());
}

}  // namespace agent
