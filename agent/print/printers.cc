#include "agent/print/printers.h"

#include <QChar>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>


#include "agent/os/log.h"
#include "agent/print/pdfwriter.h"
#include "agent/base/text.h"
#include "agent/base/utf8_path.h"
#include "agent/os/winapi.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.printers";
constexpr int MIN_PAPER_MM = 50;
constexpr int MAX_PAPER_MM = 2000;

// ---- Thermal-name hint ----

// One piece of an alternative: a letter (or digit or hyphen), one of two letters, any run of
// white space, or an optional hyphen.
struct HintToken {
  enum class Kind { literal, either, spaces, optional_hyphen } kind;
  char32_t a = 0;
  char32_t b = 0;
};

std::vector<HintToken> parse_hint(std::u32string_view alt) {
  std::vector<HintToken> out;
  for (std::size_t i = 0; i < alt.size(); ++i) {
    if (alt.substr(i, 3) == U"\\s*") {
      out.push_back({HintToken::Kind::spaces});
      i += 2;
    } else if (alt[i] == U'[') {
      out.push_back({HintToken::Kind::either, alt[i + 1], alt[i + 2]});
      i += 3;
    } else if (alt.substr(i, 2) == U"-?") {
      out.push_back({HintToken::Kind::optional_hyphen});
      i += 1;
    } else {
      out.push_back({HintToken::Kind::literal, alt[i]});
    }
  }
  return out;
}

// The alternatives of the hint, written as in a regular expression: \s* any run of white space,
// [ée] either letter, -? an optional hyphen.
const std::vector<std::vector<HintToken>>& thermal_alternatives() {
  static const std::vector<std::vector<HintToken>> alts = [] {
    std::vector<std::vector<HintToken>> out;
    for (std::u32string_view alt :
         {U"pos",         U"thermal",  U"t[ée]rmic", U"ticket",   U"tiquet",      U"receipt", U"recibo",
          U"epson\\s*tm", U"xprinter", U"xp-",       U"bixolon",  U"star\\s*tsp", U"citizen", U"rongta",
          U"gprinter",    U"sunmi",    U"58\\s*mm",  U"80\\s*mm", U"pos-?58",     U"pos-?80"}) {
      out.push_back(parse_hint(alt));
    }
    return out;
  }();
  return alts;
}

bool match_at(const std::vector<HintToken>& pat, std::size_t p, std::u32string_view text, std::size_t t) {
  if (p == pat.size()) return true;
  const HintToken& tok = pat[p];
  switch (tok.kind) {
    case HintToken::Kind::literal:
      return t < text.size() && text[t] == tok.a && match_at(pat, p + 1, text, t + 1);
    case HintToken::Kind::either:
      return t < text.size() && (text[t] == tok.a || text[t] == tok.b) && match_at(pat, p + 1, text, t + 1);
    case HintToken::Kind::optional_hyphen:
      return (t < text.size() && text[t] == U'-' && match_at(pat, p + 1, text, t + 1)) ||
             match_at(pat, p + 1, text, t);
    case HintToken::Kind::spaces: {
      std::size_t end = t;
      while (end < text.size() && is_unicode_space(text[end])) ++end;
      for (std::size_t k = end + 1; k-- > t;) {
        if (match_at(pat, p + 1, text, k)) return true;
      }
      return false;
    }
  }
  return false;
}

// ---- Network form ----

bool is_word_char(char32_t c) { return c == U'_' || QChar::isLetterOrNumber(c); }

std::optional<int> decimal_digit(char32_t c) {
  if (QChar::category(c) != QChar::Number_DecimalDigit) return std::nullopt;
  const int v = QChar::digitValue(c);
  if (v < 0) return std::nullopt;
  return v;
}

// ---- Files ----

// Writes the whole of `data` to `path`, creating the file or replacing its content. The errno of
// the failure, nothing on success.
std::optional<int> write_whole_file(const std::string& path, std::span<const std::uint8_t> data) {
  errno = 0;
  std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
  if (!out) return errno != 0 ? errno : EIO;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (!out) return errno != 0 ? errno : EIO;
  out.close();
  if (out.fail()) return errno != 0 ? errno : EIO;
  return std::nullopt;
}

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

// ---- Raw channels: the destination's forms, tested in this order; the first that fits decides.

const std::string FILE_PREFIX = "file://";
const std::string DEVICE_PREFIX = "/dev/";

std::string send_file(Os os, WinApi&, const std::string& destination, std::span<const std::uint8_t> data,
                      const std::string&) {
  // The file is the one the description names: repeated separators, "." components and a
  // trailing separator are dropped, so ".../tickets/" writes the file "tickets". Nothing after
  // the prefix names the working folder itself.
  const std::string raw = destination.substr(FILE_PREFIX.size());
  const std::string path = _usual_path(current_os(), raw);
  const std::filesystem::path target = utf8_path(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  if (auto e = write_whole_file(path, data)) throw std::system_error(*e, std::generic_category(), path);
  return "archivo " + _usual_path(os, raw);
}

std::string send_network(Os, WinApi&, const std::string& destination, std::span<const std::uint8_t> data,
                         const std::string&) {
  return _send_network(*_network_form(destination), data);
}

std::string send_device(Os, WinApi&, const std::string& destination, std::span<const std::uint8_t> data,
                        const std::string&) {
  if (auto failure = write_device(destination, data)) {
    throw PrinterError("No se pudo escribir en " + destination + ": " + *failure);
  }
  return "dispositivo " + destination;
}

std::string send_spooler(Os, WinApi& win, const std::string& destination, std::span<const std::uint8_t> data,
                         const std::string& job_name) {
  _send_raw_windows(win, destination, data, job_name);
  return "spooler Windows '" + destination + "' (RAW)";
}

std::string send_cups(Os, WinApi&, const std::string& destination, std::span<const std::uint8_t> data,
                      const std::string& job_name) {
  _send_raw_cups(destination, data, job_name);
  return "CUPS '" + destination + "' (raw)";
}

struct RawChannel {
  ChannelKind kind;
  bool (*takes)(Os os, const std::string& destination);
  std::string (*send)(Os os, WinApi& win, const std::string& destination, std::span<const std::uint8_t> data,
                      const std::string& job_name);
};

const RawChannel RAW_CHANNELS[] = {
    {ChannelKind::file, [](Os, const std::string& d) { return d.starts_with(FILE_PREFIX); }, send_file},
    {ChannelKind::network, [](Os, const std::string& d) { return _network_form(d).has_value(); }, send_network},
    {ChannelKind::device, [](Os, const std::string& d) { return d.starts_with(DEVICE_PREFIX); }, send_device},
    {ChannelKind::spooler, [](Os os, const std::string&) { return os == Os::windows; }, send_spooler},
    {ChannelKind::cups, [](Os, const std::string&) { return true; }, send_cups},
};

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

std::string send_raw(const std::string& destination, std::span<const std::uint8_t> data,
                     const std::string& job_name) {
  return send_raw(current_os(), windows_api(), destination, data, job_name);
}

std::string print_via_driver(const std::string& printer_name, const std::vector<PageImage>& images,
                             const std::optional<std::vector<std::uint8_t>>& pdf_bytes, int ancho_mm,
                             const std::string& job_name) {
  return print_via_driver(current_os(), windows_api(), printer_name, images, pdf_bytes, ancho_mm, job_name);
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
                             const std::string& job_name) {
  if (os == Os::windows) {
    _print_gdi_windows(win, printer_name, images, job_name);
    return "driver Windows '" + printer_name + "' (GDI)";
  }
  if (images.empty()) throw std::invalid_argument("print_via_driver: no hay imágenes de página");
  // The PDF from the page images takes the temporary-file facility's usual name; the request's own
  // PDF goes out unchanged under the ticket's name.
  const TempFile pdf(pdf_bytes ? write_temp_file("mirtaven-ticket-", ".pdf", *pdf_bytes)
                               : write_temp_file("tmp", ".pdf", images_to_pdf(images)));
  const int height_mm = _paper_height_mm(images.front(), ancho_mm);
  _run_lp({"lp", "-d", printer_name, "-t", job_name, "-o",
           "media=Custom." + std::to_string(ancho_mm) + "x" + std::to_string(height_mm) + "mm", "-o",
           "fit-to-page", pdf.path},
          printer_name);
  return "CUPS '" + printer_name + "' (driver)";
}

std::string send_raw(Os os, WinApi& win, const std::string& destination, std::span<const std::uint8_t> data,
                     const std::string& job_name) {
  if (data.empty()) throw PrinterError("No hay datos para imprimir");
  for (const RawChannel& channel : RAW_CHANNELS) {
    if (channel.takes(os, destination)) return channel.send(os, win, destination, data, job_name);
  }
  throw std::logic_error("no raw channel takes " + destination);  // the last row takes everything
}

ChannelKind channel_kind(Os os, const std::string& destination) {
  for (const RawChannel& channel : RAW_CHANNELS) {
    if (channel.takes(os, destination)) return channel.kind;
  }
  return ChannelKind::cups;  // not reached: the last row takes everything
}

std::string _file_channel_path(Os os, const std::string& destination) {
  return _usual_path(os, destination.substr(FILE_PREFIX.size()));
}

// ---- Discovery ----

bool _thermal_hint(std::string_view name) {
  std::u32string text = to_u32(to_lower(name));
  // Long s folds to s under Unicode case folding, which lower-casing alone misses.
  std::replace(text.begin(), text.end(), U'\u017F', U's');
  for (const auto& alt : thermal_alternatives()) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (match_at(alt, 0, text, at)) return true;
    }
  }
  return false;
}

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

// ---- Raw channels ----

std::optional<NetworkDestination> _network_form(std::string_view destination) {
  if (!is_valid_utf8(destination)) return std::nullopt;
  const std::u32string text = to_u32(destination);
  std::u32string_view rest(text);
  if (rest.starts_with(U"tcp://")) rest.remove_prefix(6);
  const std::size_t colon = rest.rfind(U':');
  if (colon == std::u32string_view::npos || colon == 0) return std::nullopt;
  const std::u32string_view host = rest.substr(0, colon);
  const std::u32string_view port = rest.substr(colon + 1);
  for (char32_t c : host) {
    if (!(is_word_char(c) || c == U'.' || c == U'-')) return std::nullopt;
  }
  if (port.size() < 2 || port.size() > 5) return std::nullopt;
  long value = 0;
  for (char32_t c : port) {
    const auto d = decimal_digit(c);
    if (!d) return std::nullopt;
    value = value * 10 + *d;
  }
  return NetworkDestination{to_utf8(host), value};
}

std::string _send_network(const NetworkDestination& dest, std::span<const std::uint8_t> data,
                          std::chrono::milliseconds connect_limit, std::chrono::milliseconds send_limit) {
  const std::string where = dest.host + ":" + std::to_string(dest.port);
  if (auto failure = tcp_send(dest.host, static_cast<int>(dest.port), data, connect_limit, send_limit)) {
    throw PrinterError("No se pudo conectar con " + where + ": " + *failure);
  }
  return "red " + where;
}

std::string _usual_path(Os os, std::string_view path) {
  const bool windows = os == Os::windows;
  const char sep = windows ? '\\' : '/';
  auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };

  std::string root;
  std::size_t at = 0;
  if (windows && path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    root = path.substr(0, 2);  // drive letter
    at = 2;
  }
  std::size_t leading = 0;
  while (at + leading < path.size() && is_sep(path[at + leading])) ++leading;
  // Exactly two leading separators keep their meaning (a network share, or POSIX's
  // implementation-defined //); one, three or more mean the root.
  if (leading == 2 && root.empty()) {
    root += std::string(2, sep);
  } else if (leading > 0) {
    root += sep;
  }
  at += leading;

  std::string out = root;
  bool first = true;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !is_sep(path[end])) ++end;
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!first) out += sep;
      out += part;
      first = false;
    }
    at = end + 1;
  }
  if (out.empty()) return ".";
  return out;
}

void _send_raw_cups(const std::string& printer_name, std::span<const std::uint8_t> data,
                    const std::string& job_name, std::chrono::milliseconds limit) {
  const TempFile ticket(write_temp_file("mirtaven-ticket-", ".bin", data));
  _run_lp({"lp", "-d", printer_name, "-t", job_name, "-o", "raw", ticket.path}, printer_name, limit);
}

void _run_lp(const std::vector<std::string>& cmd, const std::string& printer_name,
             std::chrono::milliseconds limit) {
  const ProcessResult r = run_process(cmd, limit);
  if (r.outcome == ProcessResult::Outcome::missing)
    throw PrinterError("No se encontró el comando 'lp' (CUPS)");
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

// ---- Driver printing ----

int _paper_height_mm(const PageImage& first, int ancho_mm) {
  const double mm = static_cast<double>(first.height) / first.width * ancho_mm;
  return static_cast<int>(std::clamp<long long>(round_half_even(mm), MIN_PAPER_MM, MAX_PAPER_MM));
}

}  // namespace agent
