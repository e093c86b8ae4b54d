#pragma once
// Print jobs: a print request or the test ticket becomes page images, goes to its destination
// with its copies under the process-wide print lock, and is kept as the last job.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/json.h"
#include "agent/render.h"

namespace agent {

struct JobResult {
  bool ok = true;
  std::string impresora;
  std::string canal;
  std::string modo;
  std::string tipo;
  int paginas = 0;
  int copias = 0;
  long long alto_px = 0;
  long long bytes = 0;
  long long ms = 0;
  std::string fecha;
};

Json to_json(const JobResult& r);

// `payload` is the parsed request body, of any JSON type. Throws PayloadError or PrinterError.
// Called from any thread; jobs render in parallel and print one at a time.
JobResult imprimir(const Json& payload, const Config& cfg);
// The test ticket, one copy. Throws PrinterError.
JobResult prueba(const Config& cfg);
// The last job finished since start-up.
std::optional<JobResult> last_job();

}  // namespace agent
