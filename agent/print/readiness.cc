#include "agent/print/readiness.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "agent/print/printers.h"
#include "agent/base/text.h"
#include "agent/base/utf8_path.h"
#include "agent/os/winapi.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t DLE = 0x10, EOT = 0x04;

// DLE EOT 1: bit 3 offline. DLE EOT 2: bit 2 cover open, bit 3 paper fed by the button, bit 5
// stopped for lack of paper, bit 6 an error. DLE EOT 4: bits 2-3 roll near its end, bits 5-6 no paper.
constexpr std::uint8_t OFFLINE = 0x08;
constexpr std::uint8_t COVER_OPEN = 0x04, FEED_BUTTON = 0x08, PAPER_STOP = 0x20, PRINTER_ERROR = 0x40;
constexpr std::uint8_t NEAR_END = 0x0C, PAPER_END = 0x60;

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

Readiness unreachable(std::string canal, std::string detalle) {
  return Readiness{std::move(canal), false, false, std::move(detalle)};
}

std::string u8(const std::filesystem::path& p) { return reinterpret_cast<const char*>(p.u8string().c_str()); }

Readiness check_file(Os os, const std::string& destination) {
  const std::string path = _file_channel_path(current_os(), destination);
  const std::string canal = "archivo " + _file_channel_path(os, destination);
  const std::filesystem::path file = utf8_path(path);
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  // The channel makes the folders that are missing: the nearest one on the way that is there
  // must take them.
  std::filesystem::path there = folder;
  std::error_code ec;
  while (std::filesystem::status(there, ec).type() == std::filesystem::file_type::not_found) {
    std::filesystem::path up = there.parent_path();
    if (up.empty()) up = ".";
    if (up == there) break;
    there = up;
  }
  if (!std::filesystem::is_directory(there, ec)) {
    return unreachable(
        canal, "No se puede crear la carpeta " + u8(folder) + ": " + u8(there) + " no es una carpeta");
  }
  // Writable as the job would find it: a file made and removed there.
  const std::filesystem::path probe =
      there / (".mirtaven-check-" + std::to_string(Clock::now().time_since_epoch().count()));
  bool writable = false;
  {
    std::ofstream out(probe, std::ios::binary);
    writable = out.good();
  }
  std::filesystem::remove(probe, ec);
  if (!writable) return Readiness{canal, false, true, "No se puede escribir en la carpeta " + u8(there)};
  if (there == folder) return Readiness{canal, true, true, "la carpeta " + u8(folder) + " admite escritura"};
  return Readiness{canal, true, true,
                   "la carpeta " + u8(folder) + " se creará en " + u8(there) + ", que admite escritura"};
}

// A printer reached over `c`: in ESC/POS mode its real-time status decides, else being reached
// (`reached`: "conectada", "disponible") is all there is to know.
Readiness opened_printer(Conversation& c, const std::string& canal, bool escpos, const std::string& reached) {
  Readiness r = escpos ? _escpos_readiness(_ask_escpos_status(c), reached) : Readiness{"", true, true, reached};
  r.canal = canal;
  return r;
}

Readiness check_network(const std::string& destination, bool escpos) {
  const NetworkDestination dest = *_network_form(destination);
  const std::string where = dest.host + ":" + std::to_string(dest.port);
  const std::string canal = "red " + where;
  std::string failure;
  std::unique_ptr<Conversation> c =
      tcp_conversation(dest.host, static_cast<int>(dest.port), CHECK_CONNECT_LIMIT, failure);
  if (!c) return unreachable(canal, "No se pudo conectar con " + where + ": " + failure);
  return opened_printer(*c, canal, escpos, "conectada");
}

Readiness check_device(const std::string& destination, bool escpos) {
  const std::string canal = "dispositivo " + destination;
  std::error_code ec;
  if (!std::filesystem::exists(utf8_path(destination), ec)) return unreachable(canal, "No existe el dispositivo " + destination);
  std::string failure;
  std::unique_ptr<Conversation> c = device_conversation(destination, failure);
  if (!c) return unreachable(canal, "No se pudo abrir " + destination + ": " + failure);
  return opened_printer(*c, canal, escpos, "disponible");
}

Readiness check_cups(const std::string& name, bool escpos) {
  const std::string canal = "CUPS '" + name + "' (" + (escpos ? "raw" : "driver") + ")";
  ProcessResult r;
  try {
    r = run_process({"env", "LC_ALL=C", "lpstat", "-p", name}, CHECK_LPSTAT_LIMIT);
  } catch (const std::exception& e) {
    return unreachable(canal, std::string("No se pudo consultar CUPS: ") + e.what());
  }
  if (r.outcome == ProcessResult::Outcome::missing) return unreachable(canal, "No se encontró el comando 'lpstat' (CUPS)");
  if (r.outcome == ProcessResult::Outcome::timed_out) return unreachable(canal, "'lpstat -p " + name + "' no respondió a tiempo");
  if (r.status != 0 || r.out.empty()) {
    std::string why = trim(r.err.empty() ? r.out : r.err);
    if (why.empty()) why = "lpstat terminó con el estado " + std::to_string(r.status);
    return unreachable(canal, "No se encontró la impresora '" + name + "' en CUPS: " + why);
  }
  Readiness ready = _cups_readiness(r.out);
  ready.canal = canal;
  return ready;
}

Readiness check_spooler(WinApi& win, const std::string& name, bool escpos) {
  const std::string canal = escpos ? "spooler Windows '" + name + "' (RAW)" : "driver Windows '" + name + "' (GDI)";
  const WinApi::Handle h = win.open_printer(name);
  if (h == 0) return unreachable(canal, "No se encontró la impresora '" + name + "': " + last_error_text(win));
  const std::optional<std::uint32_t> status = win.printer_status(h);
  const std::string failure = status ? "" : last_error_text(win);
  win.close_printer(h);
  if (!status) return unreachable(canal, "No se pudo leer el estado de la impresora '" + name + "': " + failure);
  Readiness r = _spooler_readiness(*status);
  r.canal = canal;
  return r;
}

}  // namespace

EscposStatus _ask_escpos_status(Conversation& c, std::chrono::milliseconds limit) {
  EscposStatus status;
  const auto deadline = Clock::now() + limit;
  if (!c.send(std::array<std::uint8_t, 6>{DLE, EOT, 1, DLE, EOT, 4})) return status;
  const std::vector<std::uint8_t> answers = c.receive(2, deadline);
  if (!answers.empty()) status.printer = answers[0];
  if (answers.size() > 1) status.paper = answers[1];
  if (status.printer && (*status.printer & OFFLINE) != 0 && c.send(std::array<std::uint8_t, 3>{DLE, EOT, 2})) {
    const std::vector<std::uint8_t> cause = c.receive(1, deadline);
    if (!cause.empty()) status.offline_cause = cause[0];
  }
  return status;
}

Readiness _escpos_readiness(const EscposStatus& status, const std::string& connected) {
  if (!status.printer) return Readiness{"", true, true, connected + ", sin estado"};
  const bool paper_out = status.paper && (*status.paper & PAPER_END) != 0;
  const bool offline = (*status.printer & OFFLINE) != 0;
  std::vector<std::string> problems;
  if (offline) {
    std::string text = "fuera de línea";
    if (status.offline_cause) {
      const std::uint8_t c = *status.offline_cause;
      std::vector<std::string> causes;
      if (c & COVER_OPEN) causes.push_back("tapa abierta");
      if ((c & PAPER_STOP) && !paper_out) causes.push_back("sin papel");
      if (c & FEED_BUTTON) causes.push_back("avance de papel con el botón");
      if (c & PRINTER_ERROR) causes.push_back("error de la impresora");
      if (!causes.empty()) text += ": " + join(causes, ", ");
    }
    problems.push_back(text);
  }
  if (paper_out) problems.push_back("sin papel");
  if (!problems.empty()) return Readiness{"", false, true, join(problems, "; ")};
  if (status.paper && (*status.paper & NEAR_END) != 0) return Readiness{"", true, true, "lista, papel por acabarse"};
  return Readiness{"", true, true, "lista"};
}

Readiness _cups_readiness(const std::string& lpstat_output) {
  // "printer NAME is idle.  enabled since …", "printer NAME now printing NAME-12.  enabled since …"
  // or "printer NAME disabled since …", then tab-indented lines with the queue's reason.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < lpstat_output.size();) {
    std::size_t end = lpstat_output.find('\n', at);
    if (end == std::string::npos) end = lpstat_output.size();
    lines.push_back(lpstat_output.substr(at, end - at));
    at = end + 1;
  }
  const std::string first = lines.empty() ? "" : lines[0];
  std::string reason;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string text = trim(lines[i]);
    if (!text.empty()) reason = reason.empty() ? text : reason + "; " + text;
  }
  const auto with_reason = [&](std::string text) { return reason.empty() ? text : text + ": " + reason; };
  if (first.find(" disabled") != std::string::npos) return Readiness{"", false, true, with_reason("desactivada")};
  if (first.find(" now printing") != std::string::npos) return Readiness{"", true, true, with_reason("imprimiendo")};
  if (first.find(" is idle") != std::string::npos) return Readiness{"", true, true, with_reason("lista")};
  return Readiness{"", false, true, "estado desconocido: " + trim(first)};
}

Readiness _spooler_readiness(std::uint32_t status) {
  struct Flag {
    std::uint32_t bit;
    const char* text;
    bool stops;  // the spooler holds jobs back while it is set
  };
  static constexpr Flag FLAGS[] = {
      {0x00000001, "en pausa", true},
      {0x00000002, "con error", true},
      {0x00000004, "se está eliminando", true},
      {0x00000008, "papel atascado", true},
      {0x00000010, "sin papel", true},
      {0x00000020, "espera alimentación manual", true},
      {0x00000040, "problema con el papel", true},
      {0x00000080, "fuera de línea", true},
      {0x00000100, "transmitiendo", false},
      {0x00000200, "ocupada", false},
      {0x00000400, "imprimiendo", false},
      {0x00000800, "bandeja de salida llena", true},
      {0x00001000, "no disponible", true},
      {0x00002000, "esperando", false},
      {0x00004000, "procesando", false},
      {0x00008000, "iniciándose", false},
      {0x00010000, "calentándose", false},
      {0x00020000, "poco tóner", false},
      {0x00040000, "sin tóner", true},
      {0x00080000, "no puede imprimir la página", true},
      {0x00100000, "requiere intervención", true},
      {0x00200000, "sin memoria", true},
      {0x00400000, "tapa abierta", true},
      {0x00800000, "estado del servidor desconocido", true},
      {0x01000000, "ahorro de energía", false},
  };
  std::vector<std::string> texts;
  bool stopped = false;
  for (const Flag& f : FLAGS) {
    if ((status & f.bit) == 0) continue;
    texts.push_back(f.text);
    stopped = stopped || f.stops;
  }
  if (texts.empty()) return Readiness{"", true, true, "lista"};
  const std::string detail = join(texts, ", ");
  return Readiness{"", !stopped, true, stopped ? detail : "lista: " + detail};
}

Readiness check_destination(const std::string& destination, const std::string& modo) {
  return check_destination(current_os(), windows_api(), destination, modo);
}

Readiness check_destination(Os os, WinApi& win, const std::string& destination, const std::string& modo) {
  const bool escpos = modo != "driver";
  try {
    switch (channel_kind(os, destination)) {
      case ChannelKind::file:
        return check_file(os, destination);
      case ChannelKind::network:
        return check_network(destination, escpos);
      case ChannelKind::device:
        return check_device(destination, escpos);
      case ChannelKind::spooler:
        return check_spooler(win, destination, escpos);
      case ChannelKind::cups:
        return check_cups(destination, escpos);
    }
  } catch (const std::exception& e) {
    return unreachable("", std::string("No se pudo comprobar la impresora: ") + e.what());
  }
  return unreachable("", "No se pudo comprobar la impresora");
}

}  // namespace agent
