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

// A job that printed: timed, dated, kept as the last job, logged and listed in the history.
JobResult printed(AgentState& state, JobResult r, std::chrono::steady_clock::time_point started,
                  const std::optional<std::string>& id) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  r.ms = round_half_even(elapsed.count());
  r.fecha = local_timestamp();
  state.set_last_job(r);
  log_info(LOGGER, fmt::format("Impreso {} ({} pág., {} copia(s)) en {} vía {} en {} ms", r.tipo,
                               r.paginas, r.copias, r.impresora, r.canal, r.ms));
  state.history().add_printed(r, id);
  return r;
}

}  // namespace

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
  {
    // Released on every path out of this block, a failing copy included.
    std::lock_guard<std::timed_mutex> print_lock(state.print_lock(destination));
    if (escpos) {
      const TicketOptions options = ticket_options(cfg);
      const Bytes ticket = pages.dots.empty() ? build_ticket(pages.grey, options) : build_dot_ticket(pages.dots, options);
      for (int i = 0; i < copias; ++i) {
        channel = send_raw(destination, ticket, JOB_NAME, &state.stopping());
        total += static_cast<long long>(ticket.size());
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
  return printed(state, std::move(r), started, id);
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
  return printed(state, std::move(r), started, id);
}

namespace {

// Where a request sends its job: a named destination of the settings, or the main settings.
struct JobPlace {
  Config cfg;                          // the settings the job prints with
  std::optional<std::string> destino;  // the entry's name, as the settings write it
};

JobResult print_request(AgentState& state, const Json& payload, const JobPlace& place, JobAttempt& attempt,
                        std::chrono::steady_clock::time_point started, const std::optional<std::string>& id);

}  // namespace

JobResult imprimir(AgentState& state, const Json& payload, const Config& cfg, JobAttempt* attempt) {
  const auto started = std::chrono::steady_clock::now();
  if (!payload.is_object()) throw PayloadError("El cuerpo debe ser un objeto JSON");
  JobAttempt ignored;
  JobAttempt& seen = attempt != nullptr ? *attempt : ignored;
  const std::optional<std::string> id = request_id(member(payload, "id"));
  seen.id = id;
  // An `impresora` that names an entry of the settings' destinations is that entry, even where an
  // installed printer bears the same name; its width and mode decide how the job is drawn.
  JobPlace place{cfg, std::nullopt};
  const Json& impresora = member(payload, "impresora");
  if (impresora.is_string()) {
    if (const Destino* d = find_destino(cfg, impresora.get_ref<const std::string&>())) {
      place.cfg = destino_config(cfg, *d);
      place.destino = d->nombre;
    }
  }
  if (!id) return print_request(state, payload, place, seen, started, id);
  RecentIds::Outcome outcome = state.recent_ids().run(
      *id, [&] { return print_request(state, payload, place, seen, std::chrono::steady_clock::now(), id); });
  if (outcome.repeated) {
    seen.tipo = outcome.result.tipo;
    seen.repeated = true;
    log_info(LOGGER, "Pedido repetido con id " + quote_literal(*id) + ": ya se imprimió (" + outcome.result.fecha +
                         "); no se imprime de nuevo");
  }
  return outcome.result;
}

namespace {

JobResult print_request(AgentState& state, const Json& payload, const JobPlace& place, JobAttempt& attempt,
                        std::chrono::steady_clock::time_point started, const std::optional<std::string>& id) {
  const Config& cfg = place.cfg;
  // The request's printer: the named entry's, else an installed printer it names, else the settings'.
  const auto destination_of = [&] {
    const std::string choice = place.destino ? "" : _impresora_override(member(payload, "impresora"));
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
    refuse_encoded_unless_allowed(cfg);
    const int copies = _copias(member(payload, "copias"), cfg.copias);
    return _dispatch_encoded(state, decoded.data, destination_of(), copies, cfg, started, id, place.destino);
  }
  const ContentKind kind = detect_kind(decoded.data, type);
  attempt.tipo = kind_name(kind);
  const int width = ancho_puntos(cfg);

  // PDFs and images come from untrusted pages: the renderer (the agent's worker processes) opens
  // them, not this process. It takes the pages back when the job is done, printed or not.
  // An ESC/POS ticket's PDF pages and images come back as their dots, an eighth of the grey page.
  const std::shared_ptr<Renderer> renderer = state.renderer();
  const bool dots = print_mode_of(cfg) == PrintMode::escpos;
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
  } reused{*renderer, pages, kind != ContentKind::text};
  std::optional<std::vector<std::uint8_t>> source_pdf;
  if (kind == ContentKind::pdf) {
    if (dots) pages.dots = renderer->pdf_to_dots(decoded.data, width, rule);
    else pages.grey = renderer->pdf_to_images(decoded.data, width);
    source_pdf = std::move(decoded.data);
  } else if (kind == ContentKind::image) {
    if (dots) pages.dots = renderer->image_to_dots(decoded.data, width, rule);
    else pages.grey = renderer->image_to_images(decoded.data, width);
  } else {
    pages = _text_pages(utf8_with_replacement(decoded.data), width,
                        _columnas(member(payload, "columnas"), cfg.columnas_texto));
  }

  const int copies = _copias(member(payload, "copias"), cfg.copias);
  return _dispatch(state, pages, source_pdf, destination_of(), copies, cfg, std::string(kind_name(kind)), started, id,
                   place.destino);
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

JobResult prueba(AgentState& state, const Config& cfg, const std::optional<std::string>& destino) {
  const auto started = std::chrono::steady_clock::now();
  // Before anything is drawn, so a missing printer fails at once.
  const std::string destination = resolve_printer(cfg.impresora);
  const int width = ancho_puntos(cfg);
  const std::string text = _test_ticket_text(cfg, destination, width, local_now());
  // Drawn as the settings draw text tickets, so that it shows their size when they set columns.
  const JobPages pages = _text_pages(text, width, cfg.columnas_texto, std::max(18, width / 20));
  return _dispatch(state, pages, std::nullopt, destination, 1, cfg, "prueba", started, std::nullopt, destino);
}

Json last_job_entry(const AgentState& state) {
  if (const std::optional<JobResult> last = state.last_job()) return to_json(*last);
  // Nothing printed in this run yet: the JobResult the history kept from the runs before, without
  // what the history adds to it.
  Json kept = state.history().newest_printed();
  if (kept.is_object()) kept.erase("id");
  return kept;
}

}  // namespace agent
