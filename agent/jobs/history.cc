#include "agent/jobs/history.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "agent/settings/config.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/base/utf8_path.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.jobs";


// The whole file as text; nothing when it can't be read (its error number in `error`).
std::optional<std::string> read_all(const std::string& path, int& error) {
  std::FILE* f = open_file(path, "rb");
  if (f == nullptr) {
    error = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = EIO;
    return std::nullopt;
  }
  return text;
}

// The entry's number, when it has one that a history wrote.
std::optional<long long> number_of(const Json& entry) {
  const auto n = entry.find("n");
  if (n == entry.end() || !n->is_number_integer()) return std::nullopt;
  const long long value = n->get<long long>();
  return value > 0 ? std::optional<long long>(value) : std::nullopt;
}

// The highest number among the lines of a history file that can be read, 0 for none; a line that
// is no JSON object is passed over (a damaged file, moved aside, still holds numbers in use).
long long highest_number_in(const std::string& path) {
  int error = 0;
  const std::optional<std::string> text = read_all(path, error);
  if (!text) return 0;
  long long highest = 0;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (line.find("\"n\"") == std::string_view::npos) continue;
    const Json entry = Json::parse(line, nullptr, false);
    if (entry.is_object()) highest = std::max(highest, number_of(entry).value_or(0));
  }
  return highest;
}

}  // namespace

JobHistory::JobHistory(std::string path) : path_(std::move(path)) {
  load();
  // The rotated files too: after a rotation, or a damaged file moved aside, the newest numbers
  // may be there alone.
  long long highest = 0;
  for (int i = 0; i <= HISTORY_OLD_FILES; ++i) {
    highest = std::max(highest, highest_number_in(i == 0 ? path_ : path_ + "." + std::to_string(i)));
  }
  next_n_ = highest + 1;
}

void JobHistory::number_above(long long highest) {
  std::lock_guard lock(mutex_);
  next_n_ = std::max(next_n_, highest + 1);
}

long long JobHistory::next_number() const {
  std::lock_guard lock(mutex_);
  return next_n_;
}

void JobHistory::load() {
  std::error_code ec;
  if (!std::filesystem::exists(utf8_path(path_), ec)) return;
  int error = 0;
  const std::optional<std::string> text = read_all(path_, error);
  std::string fault;
  std::vector<Json> lines;
  if (!text) {
    fault = error_text(error);
  } else {
    std::size_t at = 0, number = 0;
    while (at < text->size() && fault.empty()) {
      std::size_t end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + at, end - at);
      ++number;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) {
        Json entry = Json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object()) {
          fault = "la línea " + std::to_string(number) + " no es un objeto JSON";
        } else {
          lines.push_back(std::move(entry));
        }
      }
      at = end + 1;
    }
  }
  if (!fault.empty()) {
    log_warning(LOGGER, "No se pudo leer el historial de trabajos " + path_ + " (" + fault +
                            "); se empieza uno nuevo");
    rotate_numbered(path_, HISTORY_OLD_FILES);
    return;
  }
  const std::size_t first = lines.size() > HISTORY_JOBS ? lines.size() - HISTORY_JOBS : 0;
  for (std::size_t i = first; i < lines.size(); ++i) jobs_.push_back(std::move(lines[i]));
}

Json printed_entry(const JobResult& r, const std::optional<std::string>& id) {
  Json entry = to_json(r);
  if (id) entry["id"] = *id;
  return entry;
}

long long JobHistory::add_printed(const JobResult& r, const std::optional<std::string>& id,
                                  std::optional<long long> reimpresion_de, const KeepTicket& keep) {
  return add(printed_entry(r, id), reimpresion_de, keep);
}

long long JobHistory::add_failed(const std::string& tipo, int status, const std::string& error,
                                 const std::optional<std::string>& id, std::optional<long long> reimpresion_de) {
  Json entry = Json::object();
  entry["ok"] = false;
  entry["fecha"] = local_timestamp();
  entry["tipo"] = tipo.empty() ? Json(nullptr) : Json(tipo);
  entry["status"] = status;
  entry["error"] = error;
  if (id) entry["id"] = *id;
  return add(std::move(entry), reimpresion_de, nullptr);
}

long long JobHistory::add(Json entry, std::optional<long long> reimpresion_de, const KeepTicket& keep) {
  std::lock_guard lock(mutex_);
  const long long n = next_n_++;
  entry["n"] = n;
  if (reimpresion_de) entry["reimpresion_de"] = *reimpresion_de;
  if (keep) {
    if (const std::optional<std::string> kept = keep(n)) entry["ticket_guardado"] = *kept;
  }
  const std::string line = entry.dump() + "\n";
  jobs_.push_back(std::move(entry));
  while (jobs_.size() > HISTORY_JOBS) jobs_.pop_front();

  // The file: rotated before a line that would bring it to the limit.
  std::error_code ec;
  const auto size = std::filesystem::file_size(utf8_path(path_), ec);
  if (!ec && size > 0 && size + line.size() >= HISTORY_FILE_BYTES) rotate_numbered(path_, HISTORY_OLD_FILES);
  const std::filesystem::path folder = utf8_path(path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  std::FILE* f = open_file(path_, "ab");
  int error = f == nullptr ? errno : 0;
  if (f != nullptr) {
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) error = errno != 0 ? errno : EIO;
    if (std::fclose(f) != 0 && error == 0) error = errno;
  }
  if (error != 0 && !write_failed_) {
    log_warning(LOGGER, "No se pudo escribir el historial de trabajos " + path_ + ": " + error_text(error));
  }
  write_failed_ = error != 0;
  return n;
}

Json JobHistory::newest_printed() const {
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const auto ok = it->find("ok");
    // A drawer opened without a ticket is kept in the list but is no last job.
    const auto tipo = it->find("tipo");
    if (ok != it->end() && *ok == true && (tipo == it->end() || *tipo != "gaveta")) return *it;
  }
  return nullptr;
}

Json JobHistory::printed_with_id(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const auto ok = it->find("ok");
    const auto kept = it->find("id");
    if (ok != it->end() && *ok == true && kept != it->end() && kept->is_string() && *kept == id) return *it;
  }
  return nullptr;
}

Json JobHistory::newest_first() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) list.push_back(*it);
  return list;
}

std::string history_path() { return utf8_text(utf8_path(data_dir()) / "jobs.jsonl"); }

}  // namespace agent
