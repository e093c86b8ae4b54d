// CUPS through its commands: the printers and the default one (lpstat); a raw job, and a driver job
// of page images or of the request's PDF (lp), each sent from a temporary file removed after it.
#include "agent/print/printers.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "agent/base/text.h"
#include "agent/base/utf8_path.h"
#include "agent/os/log.h"
#include "agent/print/pdfwriter.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.printers";
constexpr int MIN_PAPER_MM = 50;
constexpr int MAX_PAPER_MM = 2000;

// A temporary file removed when it goes out of scope.
struct TempFile {
  std::string path;
  explicit TempFile(std::string p) : path(std::move(p)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { _unlink(path); }
};

// ---- Commands ----

std::string command_text(const std::vector<std::string>& cmd) {
  std::string out;
  for (const auto& a : cmd) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Standard output and error are read as UTF-8 text, the system's encoding.
void require_text(const ProcessResult& r, const std::vector<std::string>& cmd) {
  for (const std::string* s : {&r.out, &r.err}) {
    std::size_t where = 0;
    if (!is_valid_utf8(*s, &where)) {
      throw std::runtime_error("la salida de '" + command_text(cmd) + "' no es texto UTF-8 (byte " +
                               std::to_string(where) + ")");
    }
  }
}

// lpstat with its time limit; missing or out of time fails the listing.
ProcessResult run_lpstat(const std::vector<std::string>& cmd, std::chrono::milliseconds limit) {
  ProcessResult r = run_process(cmd, limit);
  if (r.outcome == ProcessResult::Outcome::missing) {
    throw std::runtime_error("No se encontró el comando '" + cmd[0] + "' (CUPS)");
  }
  if (r.outcome == ProcessResult::Outcome::timed_out) {
    throw std::runtime_error("'" + command_text(cmd) + "' no respondió a tiempo");
  }
  require_text(r, cmd);
  return r;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

PrinterNames _list_cups(std::chrono::milliseconds limit) {
  PrinterNames found;
  const ProcessResult e = run_lpstat({"lpstat", "-e"}, limit);
  if (e.status == 0) {
    for (const std::string& line : split_lines(e.out)) {
      std::string name = trim(line);
      if (!name.empty()) found.names.push_back(std::move(name));
    }
  }
  // Asked also when there are no names: a missing or hanging lpstat fails the whole listing.
  const ProcessResult d = run_lpstat({"lpstat", "-d"}, limit);
  if (d.status == 0) {
    const std::string all = trim(d.out);
    if (auto colon = all.rfind(':'); colon != std::string::npos) {
      const std::string name = trim(std::string_view(all).substr(colon + 1));
      if (std::find(found.names.begin(), found.names.end(), name) != found.names.end())
        found.default_name = name;
    }
  }
  return found;
}

void _send_raw_cups(const std::string& printer_name, std::span<const std::uint8_t> data,
                    const std::string& job_name, std::chrono::milliseconds limit, StopSource* stop) {
  const TempFile ticket(write_temp_file("mirtaven-ticket-", ".bin", data));
  _run_lp({"lp", "-d", printer_name, "-t", job_name, "-o", "raw", ticket.path}, printer_name, limit, stop);
}

void _run_lp(const std::vector<std::string>& cmd, const std::string& printer_name,
             std::chrono::milliseconds limit, StopSource* stop) {
  const ProcessResult r = run_process(cmd, limit, stop);
  if (r.outcome == ProcessResult::Outcome::missing)
    throw PrinterError("No se encontró el comando 'lp' (CUPS)");
  if (r.outcome == ProcessResult::Outcome::stopped) {
    throw PrinterError("No se pudo enviar a '" + printer_name + "': " + STOPPED_SENDING);
  }
  if (r.outcome == ProcessResult::Outcome::timed_out) {
    throw PrinterError("'lp' no respondió al enviar a '" + printer_name + "'");
  }
  require_text(r, cmd);
  if (r.status != 0) {
    std::string detail = trim(!r.err.empty() ? r.err : r.out);
    if (detail.empty()) detail = "sin detalle";
    throw PrinterError("lp falló para '" + printer_name + "': " + detail);
  }
  log_debug(LOGGER, "lp: " + trim(r.out));
}

void _unlink(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(utf8_path(path), ignored);
}

void _print_driver_cups(const std::string& printer_name, const std::vector<PageImage>& images,
                        const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                        const std::string& job_name, StopSource* stop) {
  if (images.empty()) throw std::invalid_argument("print_via_driver: no hay imágenes de página");
  // The PDF from the page images takes the temporary-file facility's usual name; the request's own
  // PDF goes out unchanged under the ticket's name.
  const TempFile pdf(pdf_bytes ? write_temp_file("mirtaven-ticket-", ".pdf", *pdf_bytes)
                               : write_temp_file("tmp", ".pdf", images_to_pdf(images)));
  const int height_mm = _paper_height_mm(images.front(), ancho_mm);
  _run_lp({"lp", "-d", printer_name, "-t", job_name, "-o",
           "media=Custom." + std::to_string(ancho_mm) + "x" + std::to_string(height_mm) + "mm", "-o",
           "fit-to-page", pdf.path},
          printer_name, LP_LIMIT, stop);
}

int _paper_height_mm(const PageImage& first, int ancho_mm) {
  const double mm = static_cast<double>(first.height) / first.width * ancho_mm;
  return static_cast<int>(std::clamp<long long>(round_half_even(mm), MIN_PAPER_MM, MAX_PAPER_MM));
}

}  // namespace agent
