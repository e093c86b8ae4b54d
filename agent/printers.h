#pragma once
// Printer access: listing the installed printers and choosing one, delivering a byte stream
// through the channel its destination names (file, TCP, device, Windows spooler, CUPS), and
// printing page images through the system driver. Owns PrinterError.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json.h"
#include "agent/render.h"

namespace agent {

// No printer can be chosen, or a job can't be handed to the printer; what() is the Spanish
// message naming the printer or destination (HTTP 502).
struct PrinterError : std::runtime_error {
  using runtime_error::runtime_error;
};

inline constexpr const char* JOB_NAME = "Ticket Mirtaven";

struct PrinterInfo {
  std::string nombre;
  bool predeterminada = false;
  bool termica = false;
};

Json to_json(const PrinterInfo& p);

// Never fails: a failed listing logs a warning and gives an empty list.
std::vector<PrinterInfo> list_printers();
// The configured text trimmed, or the automatic choice (thermal, default, first). Throws PrinterError.
std::string resolve_printer(std::string_view configured);
// Returns the channel description. Throws PrinterError; the file channel's own file-system
// failures pass through unchanged.
std::string send_raw(const std::string& destination, std::span<const std::uint8_t> data,
                     const std::string& job_name = JOB_NAME);
// Prints once through the system driver; returns the channel description. Throws PrinterError.
std::string print_via_driver(const std::string& printer_name, const std::vector<PageImage>& images,
                             const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                             const std::string& job_name = JOB_NAME);

}  // namespace agent
