#pragma once
// Printer readiness: whether the destination a job would use can print now, found without
// printing: a connection and the printer's real-time status for network printers and device
// nodes, the queue's state for CUPS and the Windows spooler, a writable folder for files.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/os/os.h"

namespace agent {

class WinApi;

// What a check found.
struct Readiness {
  std::string canal;        // the channel, as a job's result names it
  bool lista = false;       // a job would print now
  bool alcanzable = false;  // the printer or queue answers, even where it reports a problem
  std::string detalle;      // in the user's words: "lista", "sin papel", "No se pudo conectar con …"
};

// Time limits of a check, within the 2 s that GET /impresora/estado answers in.
inline constexpr std::chrono::milliseconds CHECK_CONNECT_LIMIT{1000};
inline constexpr std::chrono::milliseconds CHECK_STATUS_LIMIT{500};
inline constexpr std::chrono::milliseconds CHECK_LPSTAT_LIMIT{1500};

// Checks `destination` as a job in `modo` ("escpos" or "driver") would reach it. Never throws.
Readiness check_destination(const std::string& destination, const std::string& modo);
Readiness check_destination(Os os, WinApi& win, const std::string& destination, const std::string& modo);

// ---- Building blocks, open to tests. ----

// The answers to ESC/POS DLE EOT 1 (printer), 2 (why offline) and 4 (paper roll), those that came.
struct EscposStatus {
  std::optional<std::uint8_t> printer;
  std::optional<std::uint8_t> offline_cause;
  std::optional<std::uint8_t> paper;
};
// Asks the questions over `c`: DLE EOT 1 and 4 together, then DLE EOT 2 when the printer says it is
// offline; waits at most `limit` for all the answers.
EscposStatus _ask_escpos_status(Conversation& c, std::chrono::milliseconds limit = CHECK_STATUS_LIMIT);
// The status in words and whether it lets a job print; `connected` names the connection in the
// detail when the printer did not answer ("conectada, sin estado").
Readiness _escpos_readiness(const EscposStatus& status, const std::string& connected);
// `lpstat -p NAME` output (LC_ALL=C) in words: idle and printing queues are ready, disabled ones not.
Readiness _cups_readiness(const std::string& lpstat_output);
// The Windows spooler's PRINTER_STATUS_* flags in words.
Readiness _spooler_readiness(std::uint32_t status);

}  // namespace agent
