#pragma once
// The record of one finished job, as the client gets it: what the jobs make, the history keeps
// and the recent ids answer again.

#include <optional>
#include <string>

#include "agent/base/json.h"

namespace agent {

// The record of one finished job, as the client gets it (members in this order).
struct JobResult {
  bool ok = true;          // always true: a failed job gives an error answer instead
  std::string impresora;   // the destination the job went to, as resolve_printer gave it
  std::string canal;       // the route of the last copy: "red 10.0.0.5:9100", "CUPS 'POS-80' (raw)", ...
  std::string modo;        // the settings' mode: "escpos" or "driver"
  std::string tipo;        // "pdf", "image", "text", or "prueba" for the test ticket
  int paginas = 0;         // page images
  int copias = 0;          // copies sent
  long long alto_px = 0;   // the heights of all page images added up
  long long bytes = 0;     // ESC/POS bytes sent, all copies together; 0 in driver mode
  long long ms = 0;        // from the job's start to the end of the last copy's sending, rounded half to even
  std::string fecha;       // local time when the record was made, ISO 8601 to the second: 2025-03-01T14:05:09
  // The named destination of the settings that the request chose (written as the settings name
  // it); nothing for the main printer or an installed one. Written after the members above.
  std::optional<std::string> destino;
  // Lines of a text page that lost characters at the paper's edge; written, after `destino`, only
  // when there are some.
  int lineas_cortadas = 0;
};

Json to_json(const JobResult& r);

// The local time now as the jobs' records write it: "2025-01-31T09:15:02".
std::string local_timestamp();

}  // namespace agent
