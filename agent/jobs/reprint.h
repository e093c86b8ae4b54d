#pragma once
// Printing a kept ticket again: the same bytes (for the system's driver, the same pages) to the
// same destination, one copy under that destination's print lock, recorded as a new job.

#include <string>

#include "agent/jobs/result.h"
#include "agent/jobs/state.h"
#include "agent/jobs/tickets.h"

namespace agent {

// The answer to a number that no kept ticket has: "No hay ningún ticket guardado con el número {n}".
std::string no_kept_ticket_message(long long n);

// Prints `t` again and records it: the last job, the log, and a history entry with
// `reimpresion_de` its number (the reprint itself is not kept again). Throws what the channel
// throws. Any thread.
JobResult reimprimir(AgentState& state, const KeptTicket& t);

// The tray's "Reimprimir último ticket": the newest kept ticket printed again. Throws PayloadError
// "No hay ningún ticket guardado para reimprimir" when none is kept, and what reimprimir throws.
JobResult reimprimir_ultimo(AgentState& state);

}  // namespace agent
