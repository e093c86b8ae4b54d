#pragma once
// Opening the cash drawer without printing: the pulse that tickets end with, sent alone through
// the raw channel of a destination under its print lock, and kept in the job history.

#include "agent/base/json.h"
#include "agent/jobs/result.h"
#include "agent/jobs/state.h"
#include "agent/settings/config.h"

namespace agent {


// POST /gaveta and the tray's "Abrir gaveta". `payload` is the request body, {} or
// {"impresora": name}: a named destination of the settings (with its settings) or an installed
// printer, else the settings' destination. Throws PayloadError (the body, the printer's name,
// a destination in driver mode) or PrinterError. The result has `tipo` "gaveta", no pages and
// one copy; it goes into the history but is not the last job, which stays the last ticket.
JobResult gaveta(AgentState& state, const Json& payload, const Config& cfg);
// The answer of POST /gaveta: {"ok", "impresora", "canal", "bytes"}, then "destino" for a named one.
Json drawer_answer(const JobResult& r);

}  // namespace agent
