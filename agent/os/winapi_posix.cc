// No Windows services outside Windows: printer access takes the CUPS path there, so these are
// never asked; if they were, each call would fail as a Windows call that the system lacks.
#include "agent/os/winapi.h"

namespace agent {

namespace {

constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

class AbsentWinApi final : public WinApi {
 public:
  std::uint32_t last_error() override { return ERROR_CALL_NOT_IMPLEMENTED; }
  std::string error_message(std::uint32_t) override { return "Esta función no está disponible en este sistema."; }
  std::optional<std::vector<std::string>> enum_printers() override { return std::nullopt; }
  std::optional<std::string> default_printer() override { return std::nullopt; }
  Handle open_printer(const std::string&) override { return 0; }
  bool start_doc_printer(Handle, const std::string&) override { return false; }
  bool start_page_printer(Handle) override { return false; }
  std::optional<std::uint32_t> write_printer(Handle, std::span<const std::uint8_t>) override { return std::nullopt; }
  bool end_page_printer(Handle) override { return false; }
  bool end_doc_printer(Handle) override { return false; }
  bool close_printer(Handle) override { return false; }
  std::optional<std::uint32_t> printer_status(Handle) override { return std::nullopt; }
  Handle create_dc(const std::string&) override { return 0; }
  int get_device_caps(Handle, int) override { return 0; }
  bool start_doc(Handle, const std::string&) override { return false; }
  bool start_page(Handle) override { return false; }
  bool stretch_dib(Handle, int, int, int, int, int, int, std::span<const std::uint8_t>) override { return false; }
  bool end_page(Handle) override { return false; }
  bool end_doc(Handle) override { return false; }
  bool delete_dc(Handle) override { return false; }
  int message_box(const std::string&, const std::string&, unsigned) override { return 0; }
  bool shell_open(const std::string&) override { return false; }
};

}  // namespace

WinApi& windows_api() {
  static AbsentWinApi api;
  return api;
}

}  // namespace agent
