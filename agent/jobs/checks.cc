// GET /impresora/estado: whether the destination a job would use can print now, checked under its
// print lock so that the check never talks to a printer in the middle of a ticket.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "agent/jobs/jobs.h"
#include "agent/print/printers.h"
#include "agent/print/readiness.h"

namespace agent {

namespace {

// How long a readiness check waits for a job to finish sending before it answers what it found
// last, so that it still answers within its 2 s.
constexpr std::chrono::milliseconds CHECK_LOCK_WAIT{300};

Json readiness(AgentState& state, const Config& cfg) {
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
  std::unique_lock<std::timed_mutex> print_lock(state.print_lock(destination), std::defer_lock);
  if (!print_lock.try_lock_for(CHECK_LOCK_WAIT)) {
    if (std::optional<Json> last = state.last_check(destination)) return *last;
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
  state.keep_check(destination, answer);
  return answer;
}

}  // namespace

Json printer_readiness(AgentState& state, const Config& cfg, const std::optional<std::string>& destino) {
  Json answer = readiness(state, cfg);
  if (destino) answer["destino"] = *destino;
  return answer;
}

}  // namespace agent
