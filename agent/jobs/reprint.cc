#include "agent/jobs/reprint.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "agent/base/errors.h"
#include "agent/jobs/jobs.h"
#include "agent/print/printers.h"

namespace agent {

std::string no_kept_ticket_message(long long n) {
  return "No hay ningún ticket guardado con el número " + std::to_string(n);
}

JobResult reimprimir(AgentState& state, const KeptTicket& t) {
  const auto started = std::chrono::steady_clock::now();
  const bool driver = !t.pages.empty();
  std::string channel;
  long long total = 0;
  {
    // The same lock as every job's to that destination, so the reprint never interleaves with them.
    std::lock_guard<std::timed_mutex> print_lock(state.print_lock(t.impresora));
    if (driver) {
      channel = print_via_driver(t.impresora, t.pages, std::nullopt, t.ancho_mm, JOB_NAME, &state.stopping());
    } else {
      channel = send_raw(t.impresora, t.stream, JOB_NAME, &state.stopping());
      total = static_cast<long long>(t.stream.size());
    }
  }
  JobResult r;
  r.impresora = t.impresora;
  r.canal = channel;
  r.modo = t.modo;
  r.tipo = t.tipo;
  r.paginas = t.paginas;
  r.copias = 1;
  r.alto_px = t.alto_px;
  r.bytes = total;
  r.destino = t.destino;
  return _record_printed(state, std::move(r), started, std::nullopt, state.cfg(), nullptr, t.n);
}

JobResult reimprimir_ultimo(AgentState& state) {
  // The newest one that can still be read: a damaged file is dropped by find and the next one tried.
  while (const std::optional<long long> n = state.tickets().newest()) {
    if (const std::optional<KeptTicket> t = state.tickets().find(*n)) return reimprimir(state, *t);
  }
  throw PayloadError("No hay ningún ticket guardado para reimprimir");
}

}  // namespace agent
