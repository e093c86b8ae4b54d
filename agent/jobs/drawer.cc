#include "agent/jobs/drawer.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "agent/base/errors.h"
#include "agent/base/text.h"
#include "agent/jobs/history.h"
#include "agent/jobs/jobs.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/print/escpos.h"
#include "agent/print/printers.h"
#include "agent/settings/destinations.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.jobs";


}  // namespace

JobResult gaveta(AgentState& state, const Json& payload, const Config& cfg) {
  const auto started = std::chrono::steady_clock::now();
  if (!payload.is_object()) throw PayloadError("El cuerpo debe ser un objeto JSON");
  const auto it = payload.find("impresora");
  const Json impresora = it == payload.end() ? Json(nullptr) : *it;
  Config used = cfg;
  std::optional<std::string> destino;
  std::string choice;
  if (impresora.is_string()) {
    if (const Destino* d = find_destino(cfg, impresora.get_ref<const std::string&>())) {
      used = destino_config(cfg, *d);
      destino = d->nombre;
    }
  }
  if (!destino) choice = _impresora_override(impresora);
  // Only an ESC/POS printer takes the pulse as bytes; a driver would print it as a page.
  if (print_mode_of(used) != PrintMode::escpos) throw PayloadError("La gaveta solo se abre con una impresora en modo ESC/POS");
  const std::string destination = resolve_printer(choice.empty() ? used.impresora : choice);

  const Bytes pulse = drawer_stream();
  std::string channel;
  {
    std::lock_guard<std::timed_mutex> print_lock(state.print_lock(destination));
    channel = send_raw(destination, pulse, JOB_NAME, &state.stopping());
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;

  JobResult r;
  r.impresora = destination;
  r.canal = channel;
  r.modo = used.modo;
  r.tipo = "gaveta";
  r.paginas = 0;
  r.copias = 1;
  r.bytes = static_cast<long long>(pulse.size());
  r.ms = round_half_even(elapsed.count());
  r.fecha = local_timestamp();
  r.destino = destino;
  log_info(LOGGER, "Gaveta abierta en " + r.impresora + " vía " + r.canal);
  state.history().add_printed(r);
  return r;
}

Json drawer_answer(const JobResult& r) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["impresora"] = r.impresora;
  answer["canal"] = r.canal;
  answer["bytes"] = r.bytes;
  if (r.destino) answer["destino"] = *r.destino;
  return answer;
}

}  // namespace agent
