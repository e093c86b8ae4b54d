#include "agent/print/printers.h"

#include <string>
#include <vector>

#include "agent/base/text.h"
#include "agent/os/log.h"
#include "agent/os/winapi.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.printers";

}  // namespace

Json to_json(const PrinterInfo& p) {
  Json j = Json::object();
  j["nombre"] = p.nombre;
  j["predeterminada"] = p.predeterminada;
  j["termica"] = p.termica;
  return j;
}

// ---- The system this process runs on ----

std::vector<PrinterInfo> list_printers() { return list_printers(current_os(), windows_api()); }

std::string resolve_printer(std::string_view configured) {
  return resolve_printer(current_os(), windows_api(), configured);
}

std::string print_via_driver(const std::string& printer_name, const std::vector<PageImage>& images,
                             const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                             const std::string& job_name, StopSource* stop) {
  return print_via_driver(current_os(), windows_api(), printer_name, images, pdf_bytes, ancho_mm, job_name, stop);
}

// ---- With the system given ----

std::vector<PrinterInfo> list_printers(Os os, WinApi& win) {
  PrinterNames found;
  try {
    found = os == Os::windows ? _list_windows(win) : _list_cups();
  } catch (const std::exception& e) {
    log_warning(LOGGER, std::string("No se pudieron listar las impresoras: ") + e.what());
    return {};
  }
  std::vector<PrinterInfo> out;
  out.reserve(found.names.size());
  for (const std::string& name : found.names) {
    out.push_back(PrinterInfo{name, found.default_name && *found.default_name == name, _thermal_hint(name)});
  }
  return out;
}

std::string resolve_printer(Os os, WinApi& win, std::string_view configured) {
  std::string chosen = trim(configured);
  if (!chosen.empty()) return chosen;
  const std::vector<PrinterInfo> printers = list_printers(os, win);
  if (printers.empty()) throw PrinterError("No hay impresoras instaladas y no se configuró ninguna");
  for (const PrinterInfo& p : printers) {
    if (p.termica) return p.nombre;
  }
  for (const PrinterInfo& p : printers) {
    if (p.predeterminada) return p.nombre;
  }
  return printers.front().nombre;
}

std::string print_via_driver(Os os, WinApi& win, const std::string& printer_name,
                             const std::vector<PageImage>& images,
                             const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                             const std::string& job_name, StopSource* stop) {
  if (os == Os::windows) {
    _print_gdi_windows(win, printer_name, images, job_name);
    return "driver Windows '" + printer_name + "' (GDI)";
  }
  _print_driver_cups(printer_name, images, pdf_bytes, ancho_mm, job_name, stop);
  return "CUPS '" + printer_name + "' (driver)";
}

}  // namespace agent
