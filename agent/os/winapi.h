#pragma once
// The Windows services the agent uses (print spooler, GDI printer device contexts, the message
// box and the shell's "open"), behind an interface of our own: UTF-8 text and plain integers.
// The real implementation (winapi_win32.cc) is one Windows call per function; every decision
// around these calls is portable code that takes a WinApi&, and tests run it against a fake.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace agent {

// GetDeviceCaps indices (HORZRES, VERTRES).
inline constexpr int CAPS_HORZRES = 8;
inline constexpr int CAPS_VERTRES = 10;
// MessageBoxW type: MB_OK | MB_ICONERROR.
inline constexpr unsigned MB_OK_ICONERROR = 0x10;

class WinApi {
 public:
  // A spooler handle or a device context; 0 is none.
  using Handle = std::uintptr_t;

  virtual ~WinApi() = default;

  // After a call reports failure: the thread's last Windows error code (GetLastError) and its
  // text (FormatMessageW, without the trailing line break).
  virtual std::uint32_t last_error() = 0;
  virtual std::string error_message(std::uint32_t code) = 0;

  // EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, no server, level 1): the pName of
  // each entry in the spooler's order; nothing on failure.
  virtual std::optional<std::vector<std::string>> enum_printers() = 0;
  // GetDefaultPrinterW; nothing on failure (no default).
  virtual std::optional<std::string> default_printer() = 0;

  // OpenPrinterW by name, no defaults; 0 on failure.
  virtual Handle open_printer(const std::string& name) = 0;
  // StartDocPrinterW level 1: document name, no output file, datatype "RAW". False on failure.
  virtual bool start_doc_printer(Handle printer, const std::string& doc_name) = 0;
  virtual bool start_page_printer(Handle printer) = 0;
  // WritePrinter of all the bytes in one call: the count written, nothing on failure.
  virtual std::optional<std::uint32_t> write_printer(Handle printer, std::span<const std::uint8_t> data) = 0;
  virtual bool end_page_printer(Handle printer) = 0;
  virtual bool end_doc_printer(Handle printer) = 0;
  virtual bool close_printer(Handle printer) = 0;
  // GetPrinterW level 2 of an open printer: its Status flags (PRINTER_STATUS_*); nothing on failure.
  virtual std::optional<std::uint32_t> printer_status(Handle printer) = 0;

  // CreateDCW for a printer by name (no driver name, no port, no mode); 0 on failure.
  virtual Handle create_dc(const std::string& printer_name) = 0;
  virtual int get_device_caps(Handle dc, int index) = 0;
  // StartDocW with the document name and no output file. False on failure.
  virtual bool start_doc(Handle dc, const std::string& doc_name) = 0;
  virtual bool start_page(Handle dc) = 0;
  // StretchDIBits of a top-down 24-bit device-independent bitmap of width x height pixels (rows
  // of blue, green, red bytes, each row padded to a multiple of 4 bytes) into the rectangle at
  // (x, y) of dest_width x dest_height device pixels. False on failure.
  virtual bool stretch_dib(Handle dc, int x, int y, int dest_width, int dest_height, int width, int height,
                           std::span<const std::uint8_t> bgr_rows) = 0;
  virtual bool end_page(Handle dc) = 0;
  virtual bool end_doc(Handle dc) = 0;
  virtual bool delete_dc(Handle dc) = 0;

  // MessageBoxW with no owner window; blocks until closed. The button pressed, 0 on failure.
  virtual int message_box(const std::string& text, const std::string& caption, unsigned type) = 0;
  // ShellExecuteW with the verb "open" on a file; false on failure.
  virtual bool shell_open(const std::string& path) = 0;
};

// The system's Windows services: the real ones on Windows; on every other system services that
// are never there (each call fails with ERROR_CALL_NOT_IMPLEMENTED).
WinApi& windows_api();

// The last failure of a call through `win` in the user's words (_windows_failure_words), or
// "[WinError {code}] {text}" for a code without words of its own.
std::string last_error_text(WinApi& win);

}  // namespace agent
