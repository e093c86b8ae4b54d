#include "agent/jobs/tickets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "agent/base/errors.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/utf8_path.h"
#include "agent/image/png.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/print/escpos.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* LOGGER = "agent.jobs";
constexpr const char* SUFFIX = ".ticket";
constexpr const char* TMP_SUFFIX = ".ticket.tmp";

// The number a file name of a kept ticket carries: digits without a leading zero, then the suffix.
std::optional<long long> number_in_name(const std::string& name, const std::string& suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  const std::string digits = name.substr(0, name.size() - suffix.size());
  if (digits.size() > 18 || digits.front() == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(digits);
}

std::string describe(const std::error_code& ec) { return error_text(ec.value()); }

// Writes the bytes whole and on to the disk; the failure's description, nothing on success. A
// partial file is removed.
std::optional<std::string> write_whole(const std::string& path, std::span<const std::uint8_t> data) {
  std::FILE* f = open_file(path, "wb");
  if (f == nullptr) return error_text(errno);
  errno = 0;
  int code = 0;
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) code = errno != 0 ? errno : EIO;
  if (code == 0 && std::fflush(f) != 0) code = errno != 0 ? errno : EIO;
  if (code == 0) code = sync_to_disk(f);
  if (std::fclose(f) != 0 && code == 0) code = errno != 0 ? errno : EIO;
  if (code == 0) return std::nullopt;
  std::error_code ignored;
  fs::remove(utf8_path(path), ignored);
  return error_text(code);
}

// The whole file; nothing when it can't be read (the description in `failure`).
std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path, std::string& failure) {
  std::FILE* f = open_file(path, "rb");
  if (f == nullptr) {
    failure = error_text(errno);
    return std::nullopt;
  }
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) data.insert(data.end(), buffer, buffer + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    failure = error_text(EIO);
    return std::nullopt;
  }
  return data;
}

std::optional<long long> whole_member(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::optional<std::string> text_member(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string ticket_file_name(long long n) { return std::to_string(n) + SUFFIX; }

std::vector<std::uint8_t> ticket_file(const KeptTicket& t) {
  Json head = Json::object();
  head["n"] = t.n;
  head["impresora"] = t.impresora;
  if (t.destino) head["destino"] = *t.destino;
  head["modo"] = t.modo;
  head["tipo"] = t.tipo;
  head["ancho_mm"] = t.ancho_mm;
  head["paginas_job"] = t.paginas;
  head["alto_px"] = t.alto_px;
  std::vector<std::vector<std::uint8_t>> pngs;
  if (t.pages.empty()) {
    head["formato"] = KEPT_STREAM;
    head["bytes"] = t.stream.size();
  } else {
    head["formato"] = KEPT_PAGES;
    Json layout = Json::array();
    for (const PageImage& page : t.pages) {
      pngs.push_back(encode_png(page));
      layout.push_back(Json{{"ancho", page.width}, {"alto", page.height}, {"bytes", pngs.back().size()}});
    }
    head["paginas"] = std::move(layout);
  }
  const std::string line = head.dump() + "\n";
  std::vector<std::uint8_t> out(line.begin(), line.end());
  out.insert(out.end(), t.stream.begin(), t.stream.end());
  for (const auto& png : pngs) out.insert(out.end(), png.begin(), png.end());
  return out;
}

std::optional<KeptTicket> parse_ticket_file(std::span<const std::uint8_t> data) {
  const auto eol = std::find(data.begin(), data.end(), std::uint8_t{'\n'});
  if (eol == data.end()) return std::nullopt;
  const std::string line(data.begin(), eol);
  const Json head = Json::parse(line, nullptr, false);
  if (!head.is_object()) return std::nullopt;
  std::span<const std::uint8_t> rest = data.subspan(static_cast<std::size_t>(eol - data.begin()) + 1);

  KeptTicket t;
  const auto n = whole_member(head, "n");
  const auto impresora = text_member(head, "impresora");
  const auto modo = text_member(head, "modo");
  const auto tipo = text_member(head, "tipo");
  const auto ancho = whole_member(head, "ancho_mm");
  const auto formato = text_member(head, "formato");
  const auto paginas = whole_member(head, "paginas_job");
  const auto alto = whole_member(head, "alto_px");
  if (!n || !impresora || !modo || !tipo || !ancho || !formato || !paginas || !alto) return std::nullopt;
  constexpr long long INT_TOP = std::numeric_limits<int>::max();
  if (*ancho < 0 || *ancho > INT_TOP || *paginas < 0 || *paginas > INT_TOP) return std::nullopt;
  t.paginas = static_cast<int>(*paginas);
  t.alto_px = *alto;
  t.n = *n;
  t.impresora = *impresora;
  t.destino = text_member(head, "destino");
  t.modo = *modo;
  t.tipo = *tipo;
  t.ancho_mm = static_cast<int>(*ancho);
  if (*formato == KEPT_STREAM) {
    const auto bytes = whole_member(head, "bytes");
    if (!bytes || *bytes < 0 || static_cast<unsigned long long>(*bytes) != rest.size()) return std::nullopt;
    t.stream.assign(rest.begin(), rest.end());
    return t;
  }
  if (*formato != KEPT_PAGES) return std::nullopt;
  const auto layout = head.find("paginas");
  if (layout == head.end() || !layout->is_array() || layout->empty()) return std::nullopt;
  for (const Json& page : *layout) {
    if (!page.is_object()) return std::nullopt;
    const auto width = whole_member(page, "ancho");
    const auto height = whole_member(page, "alto");
    const auto bytes = whole_member(page, "bytes");
    if (!width || !height || !bytes || *bytes <= 0 || static_cast<unsigned long long>(*bytes) > rest.size()) {
      return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(*bytes);
    std::optional<PageImage> img = png_to_grey(rest.first(size), static_cast<int>(*width),
                                               static_cast<long long>(*width) * *height);
    if (!img || img->width != *width || img->height != *height) return std::nullopt;
    t.pages.push_back(std::move(*img));
    rest = rest.subspan(size);
  }
  if (!rest.empty()) return std::nullopt;
  return t;
}

TicketStore::TicketStore(std::string folder) : folder_(std::move(folder)) {
  std::error_code ec;
  const fs::path dir = utf8_path(folder_);
  if (!fs::is_directory(dir, ec)) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_text(it->path().filename());
    std::error_code item_ec;
    if (number_in_name(name, TMP_SUFFIX)) {
      // Left by a run that stopped while it wrote that ticket: never a whole one.
      fs::remove(it->path(), item_ec);
      continue;
    }
    const std::optional<long long> n = number_in_name(name, SUFFIX);
    if (!n || !it->is_regular_file(item_ec)) continue;
    const std::uintmax_t size = it->file_size(item_ec);
    if (!item_ec) files_[*n] = size;
  }
  std::lock_guard lock(mutex_);
  prune_locked();
}

bool TicketStore::keep(const KeptTicket& t) {
  try {
    const std::vector<std::uint8_t> file = ticket_file(t);
    if (file.size() > KEPT_TICKETS_BYTES) {
      log_warning(LOGGER, "El ticket " + std::to_string(t.n) + " no se guarda: ocupa " + std::to_string(file.size()) +
                              " bytes, más que los " + std::to_string(KEPT_TICKETS_BYTES) +
                              " de todos los tickets guardados");
      return false;
    }
    std::lock_guard lock(mutex_);
    const fs::path dir = utf8_path(folder_);
    const std::string path = utf8_text(dir / ticket_file_name(t.n));
    const std::string tmp = utf8_text(dir / (std::to_string(t.n) + TMP_SUFFIX));
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::optional<std::string> failure;
    if (ec) failure = describe(ec) + ": " + quote_literal(folder_);
    if (!failure) {
      if (auto written = write_whole(tmp, file)) failure = *written + ": " + quote_literal(tmp);
    }
    if (!failure) {
      // The rename puts the whole file in place at once: a reader finds the ticket whole or not at all.
      fs::rename(utf8_path(tmp), utf8_path(path), ec);
      if (ec) {
        failure = describe(ec) + ": " + quote_literal(tmp) + " -> " + quote_literal(path);
        std::error_code ignored;
        fs::remove(utf8_path(tmp), ignored);
      }
    }
    if (failure) {
      log_warning(LOGGER, "No se pudo guardar el ticket " + std::to_string(t.n) + " (" + *failure + ")");
      return false;
    }
    files_[t.n] = file.size();
    prune_locked();
    return files_.contains(t.n);
  } catch (const std::exception& e) {
    log_warning(LOGGER, "No se pudo guardar el ticket " + std::to_string(t.n) + " (" + e.what() + ")");
    return false;
  }
}

std::optional<KeptTicket> TicketStore::find(long long n) {
  std::lock_guard lock(mutex_);
  if (!files_.contains(n)) return std::nullopt;
  const std::string path = utf8_text(utf8_path(folder_) / ticket_file_name(n));
  std::string failure;
  std::optional<std::vector<std::uint8_t>> data = read_whole(path, failure);
  std::optional<KeptTicket> t;
  if (data) {
    t = parse_ticket_file(*data);
    if (!t || t->n != n) {
      t.reset();
      failure = "no es un ticket guardado";
    }
  }
  if (!t) {
    log_warning(LOGGER, "No se pudo leer el ticket guardado " + path + " (" + failure + "); se descarta");
    remove_locked(n);
  }
  return t;
}

bool TicketStore::holds(long long n) const {
  std::lock_guard lock(mutex_);
  return files_.contains(n);
}

std::optional<long long> TicketStore::newest() const {
  std::lock_guard lock(mutex_);
  if (files_.empty()) return std::nullopt;
  return files_.rbegin()->first;
}

std::map<long long, std::uintmax_t> TicketStore::kept() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::size_t TicketStore::clear() {
  std::lock_guard lock(mutex_);
  const std::size_t count = files_.size();
  while (!files_.empty()) remove_locked(files_.begin()->first);
  return count;
}

void TicketStore::remove_locked(long long n) {
  files_.erase(n);
  std::error_code ec;
  const fs::path path = utf8_path(folder_) / ticket_file_name(n);
  if (!fs::remove(path, ec) && ec) {
    log_warning(LOGGER, "No se pudo borrar el ticket guardado " + utf8_text(path) + ": " + describe(ec));
  }
}

void TicketStore::prune_locked() {
  const auto total = [&] {
    return std::accumulate(files_.begin(), files_.end(), std::uintmax_t{0},
                           [](std::uintmax_t sum, const auto& f) { return sum + f.second; });
  };
  while (!files_.empty() && (files_.size() > KEPT_TICKETS || total() > KEPT_TICKETS_BYTES)) {
    remove_locked(files_.begin()->first);
  }
}

PageImage stream_picture(std::span<const std::uint8_t> stream) {
  const std::optional<PageImage> image = decode_raster_preview(stream);
  // A ticket of the billing application's own made only of text commands, for one.
  if (!image || image->width == 0 || image->height == 0) throw PayloadError("El ticket no tiene ninguna imagen que mostrar");
  return *image;
}

PageImage pages_picture(const std::vector<PageImage>& pages) {
  PageImage out;
  for (const PageImage& page : pages) {
    out.width = std::max(out.width, page.width);
    out.height += page.height;
  }
  if (out.width == 0 || out.height == 0) throw PayloadError("El ticket no tiene ninguna imagen que mostrar");
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height), 255);
  std::size_t row = 0;
  for (const PageImage& page : pages) {
    for (int y = 0; y < page.height; ++y, ++row) {
      std::copy_n(page.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(page.width),
                  page.width, out.pixels.data() + row * static_cast<std::size_t>(out.width));
    }
  }
  return out;
}

PageImage ticket_picture(const KeptTicket& t) { return t.pages.empty() ? stream_picture(t.stream) : pages_picture(t.pages); }

}  // namespace agent
