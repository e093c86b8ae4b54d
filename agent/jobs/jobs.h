#pragma once
// Print jobs: a print request or the test ticket becomes page images, goes to its destination
// with its copies under the agent's print lock, and is kept as the last job.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/settings/config.h"
#include "agent/base/json.h"
#include "agent/jobs/result.h"
#include "agent/jobs/state.h"
#include "agent/render/render.h"

namespace agent {

// What became known of a print request before it ended: its kind, once the content was read
// ("" before), its `id` once read, whether it was a repeat answered from an earlier job with the
// same `id`, and the kept ticket that a reprint prints again.
struct JobAttempt {
  std::string tipo;
  std::optional<std::string> id;
  bool repeated = false;
  std::optional<long long> reimpresion_de;
};

// `payload` is the parsed request body, of any JSON type. Throws PayloadError or PrinterError.
// Called from any thread; jobs render in parallel and print one at a time on each destination.
// A request with an `id` that printed within the last minutes is not printed again: it gets that
// job's result. An `impresora` that names one of the settings' `destinos` sends the job there,
// with that entry's settings over `cfg`.
JobResult imprimir(AgentState& state, const Json& payload, const Config& cfg, JobAttempt* attempt = nullptr);
// What a request would put on paper, for POST /vista-previa: the same body as imprimir's, made
// into the same ticket for the same destination, which is then decoded instead of sent. An ESC/POS
// ticket is its stream's raster bands decoded dot for dot (at the stream's width, a whole number
// of bytes, margin included); for the system's driver, its grey pages one below the other. A
// `prueba` of true asks for the test ticket of the destination the body names (the settings' own
// when it names none) instead of the content. Prints nothing and takes no print lock; the history,
// the last job and the recent ids stay as they are (an `id` is not looked at). Throws the
// PayloadError and PrinterError that imprimir would throw before sending, and PayloadError for a
// ticket of the billing application's own that holds no raster image.
struct JobPreview {
  std::string tipo;       // the job's kind, as its JobResult would say
  std::string impresora;  // the destination it would go to
  PageImage imagen;
};
JobPreview vista_previa(AgentState& state, const Json& payload, const Config& cfg);
// The test ticket, one copy, to the destination of `cfg`; `destino` names the entry of the
// settings that `cfg` was made for (destino_config), for the record. Throws PrinterError.
JobResult prueba(AgentState& state, const Config& cfg, const std::optional<std::string>& destino = std::nullopt);
// GET /impresora/estado: the destination a job would use now, checked without printing:
// {"ok": true, "impresora", "canal", "lista", "alcanzable", "detalle"}, then "destino" when
// `destino` names the entry `cfg` was made for. Never throws; waits a moment for a job that is
// sending to that destination, then answers the last check of it.
Json printer_readiness(AgentState& state, const Config& cfg,
                       const std::optional<std::string>& destino = std::nullopt);
// GET /pedidos/{id}: what the agent knows of the print request with this `id`. Still running:
// `running` true (its result null). Printed: its JobResult followed by "repetido": true, as a
// repeated request would get it, from the recent ids or else from the history (which outlives a
// restart). Nothing when no job with this id printed or runs (a failed one is not remembered).
struct JobLookup {
  bool running = false;
  Json result;
};
std::optional<JobLookup> job_by_id(const AgentState& state, const std::string& id);
// The last job as the status record shows it: this run's last JobResult or, before this run's
// first job, the newest printed one the history kept from earlier runs; null when there is none.
Json last_job_entry(const AgentState& state);

// The installed printer a request chose ("" for none). `value` is the request's `impresora`
// member, null when absent. Throws PayloadError for a value that is not text or not installed.
std::string _impresora_override(const Json& value);
// The request's `copias` member (null when absent) as a count from 1 to 10; `default_copias`
// for null and for a text that is no whole number. Throws PayloadError for a value that is
// neither a number nor a text.
int _copias(const Json& value, int default_copias);
// A job's pages as its printing takes them: for an ESC/POS ticket, its dots by the settings' rule
// (made where the pages are drawn) or grey pages reduced when the ticket is made; for the system's
// driver, grey pages.
struct JobPages {
  std::vector<PageImage> grey;
  std::vector<DotImage> dots;
  int cut_lines = 0;  // lines of a text page that lost characters at the right edge
};
// The request's `columnas` member (null when absent) as the settings' `columnas_texto` holds it:
// 0 (the default size) or 24 to 64, a value from 1 to 23 giving 24 and one past 64 giving 64;
// `default_columnas` for null and for a value that is no whole number, as for `copias`.
int _columnas(const Json& value, int default_columnas);
// The text page of `text` at `columnas` characters across (0: the default size `font_size`),
// its cut lines counted and, when there are some, logged as a warning.
JobPages _text_pages(std::string_view text, int width_px, int columnas, int font_size = DEFAULT_FONT_SIZE);
// Sends the rendered pages, every copy under the destination's print lock, then records and logs
// the job (in the history with the request's `id`, when it had one; `destino` names the entry of
// the settings it went to). Throws what the channel throws; a failed job leaves the last job as
// it was.
JobResult _dispatch(AgentState& state, const JobPages& pages,
                    const std::optional<std::vector<std::uint8_t>>& pdf_bytes,
                    const std::string& destination, int copias, const Config& cfg,
                    const std::string& kind, std::chrono::steady_clock::time_point started,
                    const std::optional<std::string>& id = std::nullopt,
                    const std::optional<std::string>& destino = std::nullopt);
// The kind of job of a ticket that the billing application encoded itself as ESC/POS.
inline constexpr const char* ENCODED_KIND = "escpos";
// Sends such a ticket's bytes unchanged, once per copy and with nothing added (no reset, feed,
// cut or drawer pulse), under the print lock, then records and logs the job as _dispatch does:
// kind "escpos", no pages, `bytes` all copies together. Throws PayloadError when the settings
// refuse such tickets (`permitir_escpos` off, or the system's driver mode), before anything is
// sent, and what the channel throws.
JobResult _dispatch_encoded(AgentState& state, std::span<const std::uint8_t> ticket, const std::string& destination, int copias,
                            const Config& cfg, std::chrono::steady_clock::time_point started,
                            const std::optional<std::string>& id = std::nullopt,
                            const std::optional<std::string>& destino = std::nullopt);
struct KeptTicket;
// A job that printed: timed, dated, kept as the last job, logged and listed in the history, where
// `ticket` (what went out: the stream, or the driver's pages; the rest is filled in here) is kept
// under the entry's number when the settings keep tickets and it is no test ticket. A reprint
// names the number of the entry it printed again.
JobResult _record_printed(AgentState& state, JobResult r, std::chrono::steady_clock::time_point started,
                          const std::optional<std::string>& id, const Config& cfg, KeptTicket* ticket,
                          std::optional<long long> reimpresion_de = std::nullopt);
// The eleven lines of the test ticket, joined with LF, for `destination` at the local time `when`.
std::string _test_ticket_text(const Config& cfg, const std::string& destination, int width_px,
                              const std::tm& when);

}  // namespace agent
