// The raw channels: the table that sends a byte stream by the form of its destination (a file, a
// network address, a device node, the Windows spooler, a CUPS queue), the network form and the
// usual form of a path.
#include "agent/print/printers.h"

#include <QChar>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "agent/base/text.h"
#include "agent/base/utf8_path.h"
#include "agent/os/winapi.h"

namespace agent {

namespace {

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

// ---- Raw channels: the destination's forms, tested in this order; the first that fits decides.

const std::string FILE_PREFIX = "file://";
const std::string DEVICE_PREFIX = "/dev/";

std::string send_file(Os os, WinApi&, const std::string& destination, std::span<const std::uint8_t> data,
                      const std::string&, StopSource*) {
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
                         const std::string&, StopSource* stop) {
  return _send_network(*_network_form(destination), data, CONNECT_LIMIT, SEND_LIMIT, stop);
}

std::string send_device(Os, WinApi&, const std::string& destination, std::span<const std::uint8_t> data,
                        const std::string&, StopSource*) {
  if (auto failure = write_device(destination, data)) {
    throw PrinterError("No se pudo escribir en " + destination + ": " + *failure);
  }
  return "dispositivo " + destination;
}

std::string send_spooler(Os, WinApi& win, const std::string& destination, std::span<const std::uint8_t> data,
                         const std::string& job_name, StopSource*) {
  _send_raw_windows(win, destination, data, job_name);
  return "spooler Windows '" + destination + "' (RAW)";
}

std::string send_cups(Os, WinApi&, const std::string& destination, std::span<const std::uint8_t> data,
                      const std::string& job_name, StopSource* stop) {
  _send_raw_cups(destination, data, job_name, LP_LIMIT, stop);
  return "CUPS '" + destination + "' (raw)";
}

struct RawChannel {
  ChannelKind kind;
  bool (*takes)(Os os, const std::string& destination);
  std::string (*send)(Os os, WinApi& win, const std::string& destination, std::span<const std::uint8_t> data,
                      const std::string& job_name, StopSource* stop);
};

const RawChannel RAW_CHANNELS[] = {
    {ChannelKind::file, [](Os, const std::string& d) { return d.starts_with(FILE_PREFIX); }, send_file},
    {ChannelKind::network, [](Os, const std::string& d) { return _network_form(d).has_value(); }, send_network},
    {ChannelKind::device, [](Os, const std::string& d) { return d.starts_with(DEVICE_PREFIX); }, send_device},
    {ChannelKind::spooler, [](Os os, const std::string&) { return os == Os::windows; }, send_spooler},
    {ChannelKind::cups, [](Os, const std::string&) { return true; }, send_cups},
};

}  // namespace

std::string send_raw(const std::string& destination, std::span<const std::uint8_t> data,
                     const std::string& job_name, StopSource* stop) {
  return send_raw(current_os(), windows_api(), destination, data, job_name, stop);
}

std::string send_raw(Os os, WinApi& win, const std::string& destination, std::span<const std::uint8_t> data,
                     const std::string& job_name, StopSource* stop) {
  if (data.empty()) throw PrinterError("No hay datos para imprimir");
  for (const RawChannel& channel : RAW_CHANNELS) {
    if (channel.takes(os, destination)) return channel.send(os, win, destination, data, job_name, stop);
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
                          std::chrono::milliseconds connect_limit, std::chrono::milliseconds send_limit,
                          StopSource* stop) {
  const std::string where = dest.host + ":" + std::to_string(dest.port);
  if (auto failure = tcp_send(dest.host, static_cast<int>(dest.port), data, connect_limit, send_limit, stop)) {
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

}  // namespace agent
