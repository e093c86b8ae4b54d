#pragma once
// A stand-in for the Windows services: records every call in order and fails on request, so
// tests see the document sequence, the bands drawn and the cleanup after each failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/os/winapi.h"

namespace agent {

class FakeWinApi : public WinApi {
 public:
  // One StretchDIBits call.
  struct Draw {
    int x = 0, y = 0, dest_width = 0, dest_height = 0, width = 0, height = 0;
    std::vector<std::uint8_t> bgr_rows;
  };

  // The calls made, by name ("open_printer", "start_doc_printer", ...), in order.
  std::vector<std::string> calls;
  // The name of the call that fails; failing sets `error_code` as the last error.
  std::string fail_at;
  std::uint32_t error_code = 1801;

  // What the spooler and the driver report.
  std::vector<std::string> printers;
  std::optional<std::string> default_name;
  std::optional<std::uint32_t> written;  // WritePrinter's count; all the bytes when unset
  std::uint32_t status = 0;  // GetPrinterW's Status flags
  int horzres = 576;
  int vertres = 800;

  // What was handed over.
  std::vector<std::string> opened;     // printer names for open_printer / create_dc
  std::vector<std::string> doc_names;  // start_doc_printer / start_doc
  std::vector<std::uint8_t> data;      // bytes given to write_printer
  std::vector<Draw> draws;
  std::vector<std::string> message_boxes;  // "caption|text|type"
  std::vector<std::string> shell_opened;

  static constexpr Handle PRINTER = 0x51;
  static constexpr Handle DC = 0xdc;

  std::uint32_t last_error() override { return last_; }
  std::string error_message(std::uint32_t code) override { return "fallo simulado " + std::to_string(code); }

  std::optional<std::vector<std::string>> enum_printers() override {
    if (!call("enum_printers")) return std::nullopt;
    return printers;
  }
  std::optional<std::string> default_printer() override {
    if (!call("default_printer")) return std::nullopt;
    return default_name;
  }

  Handle open_printer(const std::string& name) override {
    opened.push_back(name);
    return call("open_printer") ? PRINTER : 0;
  }
  bool start_doc_printer(Handle h, const std::string& doc_name) override {
    doc_names.push_back(doc_name);
    return call("start_doc_printer", h == PRINTER);
  }
  bool start_page_printer(Handle h) override { return call("start_page_printer", h == PRINTER); }
  std::optional<std::uint32_t> write_printer(Handle h, std::span<const std::uint8_t> bytes) override {
    data.assign(bytes.begin(), bytes.end());
    if (!call("write_printer", h == PRINTER)) return std::nullopt;
    return written ? *written : static_cast<std::uint32_t>(bytes.size());
  }
  bool end_page_printer(Handle h) override { return call("end_page_printer", h == PRINTER); }
  bool end_doc_printer(Handle h) override { return call("end_doc_printer", h == PRINTER); }
  bool close_printer(Handle h) override { return call("close_printer", h == PRINTER); }
  std::optional<std::uint32_t> printer_status(Handle h) override {
    if (!call("printer_status", h == PRINTER)) return std::nullopt;
    return status;
  }

  Handle create_dc(const std::string& printer_name) override {
    opened.push_back(printer_name);
    return call("create_dc") ? DC : 0;
  }
  int get_device_caps(Handle h, int index) override {
    calls.push_back(index == CAPS_HORZRES ? "get_device_caps(HORZRES)" : "get_device_caps(VERTRES)");
    if (h != DC) return 0;
    return index == CAPS_HORZRES ? horzres : index == CAPS_VERTRES ? vertres : 0;
  }
  bool start_doc(Handle h, const std::string& doc_name) override {
    doc_names.push_back(doc_name);
    return call("start_doc", h == DC);
  }
  bool start_page(Handle h) override { return call("start_page", h == DC); }
  bool stretch_dib(Handle h, int x, int y, int dest_width, int dest_height, int width, int height,
                   std::span<const std::uint8_t> bgr_rows) override {
    draws.push_back({x, y, dest_width, dest_height, width, height, {bgr_rows.begin(), bgr_rows.end()}});
    return call("stretch_dib", h == DC);
  }
  bool end_page(Handle h) override { return call("end_page", h == DC); }
  bool end_doc(Handle h) override { return call("end_doc", h == DC); }
  bool delete_dc(Handle h) override { return call("delete_dc", h == DC); }

  int message_box(const std::string& text, const std::string& caption, unsigned type) override {
    message_boxes.push_back(caption + "|" + text + "|" + std::to_string(type));
    return call("message_box") ? 1 : 0;
  }
  bool shell_open(const std::string& path) override {
    shell_opened.push_back(path);
    return call("shell_open");
  }

 private:
  std::uint32_t last_ = 0;

  // Records the call; false when it is the one asked to fail, or got a handle it never gave out.
  bool call(const std::string& name, bool handle_ok = true) {
    calls.push_back(name);
    if (name == fail_at || !handle_ok) {
      last_ = handle_ok ? error_code : 6;  // ERROR_INVALID_HANDLE
      return false;
    }
    return true;
  }
};

}  // namespace agent
