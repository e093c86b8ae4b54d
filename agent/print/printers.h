#pragma once
// Printer access: listing the installed printers and choosing one, delivering a byte stream
// through the channel its destination names (file, TCP, device, Windows spooler, CUPS), and
// printing page images through the system driver. printers.cc lists, chooses and hands driver
// jobs on; thermal.cc reads a printer's name; channels.cc holds the raw channels; cups.cc speaks
// to CUPS and winprint.cc to the Windows spooler.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"
#include "agent/os/os.h"
#include "agent/base/errors.h"
#include "agent/image/page.h"

namespace agent {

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
// With `stop`, the agent's stop ends a send to the network or through CUPS at once (PrinterError);
// a file, a device node and the Windows spooler end within their own limits.
std::string send_raw(const std::string& destination, std::span<const std::uint8_t> data,
                     const std::string& job_name = JOB_NAME, StopSource* stop = nullptr);
// Prints once through the system driver; returns the channel description. Throws PrinterError.
// `stop` as for send_raw (CUPS's lp ends at once; the Windows driver within its own limits).
std::string print_via_driver(const std::string& printer_name, const std::vector<PageImage>& images,
                             const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                             const std::string& job_name = JOB_NAME, StopSource* stop = nullptr);

// The channel that a raw job to `destination` takes on `os`: the first form it fits of
// "file://…", a network address, "/dev/…", then the Windows spooler or a CUPS queue.
enum class ChannelKind { file, network, device, spooler, cups };
ChannelKind channel_kind(Os os, const std::string& destination);

// ---- The parts below are the module's own building blocks, open to tests. ----

class WinApi;  // agent/os/winapi.h

// Time limits of the system services.
inline constexpr std::chrono::milliseconds LPSTAT_LIMIT{10000};
inline constexpr std::chrono::milliseconds LP_LIMIT{30000};
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{10000};  // each address
inline constexpr std::chrono::milliseconds SEND_LIMIT{10000};     // the whole ticket

// The forms above with the system chosen by the caller, as tests run them: `os` decides Windows or
// not, and `win` stands for the Windows services (used only when `os` is Os::windows).
std::vector<PrinterInfo> list_printers(Os os, WinApi& win);
std::string resolve_printer(Os os, WinApi& win, std::string_view configured);
std::string send_raw(Os os, WinApi& win, const std::string& destination, std::span<const std::uint8_t> data,
                     const std::string& job_name = JOB_NAME, StopSource* stop = nullptr);
std::string print_via_driver(Os os, WinApi& win, const std::string& printer_name,
                             const std::vector<PageImage>& images,
                             const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                             const std::string& job_name = JOB_NAME, StopSource* stop = nullptr);

// The printer names in the system's order, and the default printer's name if there is one.
struct PrinterNames {
  std::vector<std::string> names;
  std::optional<std::string> default_name;
};
// `lpstat -e` and `lpstat -d`. Throws std::runtime_error when either is missing or runs out of time,
// or its output is not text.
PrinterNames _list_cups(std::chrono::milliseconds limit = LPSTAT_LIMIT);
// EnumPrinters and GetDefaultPrinter. Throws std::runtime_error when the enumeration fails.
PrinterNames _list_windows(WinApi& win);
// Whether the name suggests a thermal receipt printer.
bool _thermal_hint(std::string_view name);

// One raw spooler document. Throws PrinterError.
void _send_raw_windows(WinApi& win, const std::string& printer_name, std::span<const std::uint8_t> data,
                       const std::string& job_name);
// One raw CUPS job through a temporary file. Throws PrinterError.
void _send_raw_cups(const std::string& printer_name, std::span<const std::uint8_t> data,
                    const std::string& job_name, std::chrono::milliseconds limit = LP_LIMIT,
                    StopSource* stop = nullptr);
// Runs an `lp` command line (cmd[0] is "lp"). Throws PrinterError.
void _run_lp(const std::vector<std::string>& cmd, const std::string& printer_name,
             std::chrono::milliseconds limit = LP_LIMIT, StopSource* stop = nullptr);
// Removes a file; never fails.
void _unlink(const std::string& path);
// The network form: "tcp://host:port" or "host:port" with a 2 to 5 digit port (digits of any
// script, by value).
struct NetworkDestination {
  std::string host;
  long port = 0;
};
std::optional<NetworkDestination> _network_form(std::string_view destination);
// The network channel; returns "red {host}:{port}". Throws PrinterError.
std::string _send_network(const NetworkDestination& dest, std::span<const std::uint8_t> data,
                          std::chrono::milliseconds connect_limit = CONNECT_LIMIT,
                          std::chrono::milliseconds send_limit = SEND_LIMIT, StopSource* stop = nullptr);
// A path in the usual form of `os`: separators of that system, no repeated separators, no "."
// components, no trailing separator.
std::string _usual_path(Os os, std::string_view path);

// The file a "file://" destination writes, in the usual form of `os`.
std::string _file_channel_path(Os os, const std::string& destination);

// The paper height for CUPS driver printing: the first page's proportions times ancho_mm, rounded
// half to even, held to 50..2000.
int _paper_height_mm(const PageImage& first, int ancho_mm);
// One CUPS driver job (lp, the paper as wide as `ancho_mm` and as tall as the first page's
// proportions make it) of the request's PDF when given, else of a PDF made from the page images.
// Throws PrinterError, and std::invalid_argument for no page images.
void _print_driver_cups(const std::string& printer_name, const std::vector<PageImage>& images,
                        const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                        const std::string& job_name, StopSource* stop = nullptr);
// Prints the page images through GDI in bands of the printable height. Throws PrinterError.
void _print_gdi_windows(WinApi& win, const std::string& printer_name, const std::vector<PageImage>& images,
                        const std::string& job_name);

}  // namespace agent
