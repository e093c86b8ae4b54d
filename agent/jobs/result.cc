#include "agent/jobs/result.h"

#include <ctime>

#include "agent/os/os.h"

namespace agent {

Json to_json(const JobResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["impresora"] = r.impresora;
  j["canal"] = r.canal;
  j["modo"] = r.modo;
  j["tipo"] = r.tipo;
  j["paginas"] = r.paginas;
  j["copias"] = r.copias;
  j["alto_px"] = r.alto_px;
  j["bytes"] = r.bytes;
  j["ms"] = r.ms;
  j["fecha"] = r.fecha;
  if (r.destino) j["destino"] = *r.destino;
  if (r.lineas_cortadas > 0) j["lineas_cortadas"] = r.lineas_cortadas;
  return j;
}

std::string local_timestamp() {
  const std::tm t = local_time(std::time(nullptr));
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
  return std::string(text, n);
}

}  // namespace agent
