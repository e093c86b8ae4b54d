// config.json: read at the start (the defaults written when it is missing, a damaged file kept
// aside), written whole and renamed into place on each save, in its exact text.
#include "agent/settings/config.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "agent/base/text.h"
#include "agent/base/utf8_path.h"
#include "agent/os/log.h"
#include "agent/os/os.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* LOG = "agent.config";

// Guards writing config.json.tmp and replacing config.json. Taken after AgentState's lock, never
// before it.
std::mutex file_mutex;

// The whole file, or the reader's description of why it could not be read.
struct FileText {
  std::string bytes;
  std::optional<std::string> error;
};

FileText read_whole_file(const std::string& path) {
  FileText result;
  std::FILE* f = open_file(path, "rb");
  if (f == nullptr) {
    result.error = error_text(errno) + ": " + quote_literal(path);
    return result;
  }
  char buffer[16384];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    result.bytes.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(f)) {
    const int code = errno != 0 ? errno : EIO;
    result.error = error_text(code) + ": " + quote_literal(path);
  }
  std::fclose(f);
  return result;
}

// The record in config.json, nothing when the file holds valid JSON that is not an object, or the
// failure's description.
struct FileRecord {
  std::optional<Json> record;
  std::optional<std::string> error;
};

FileRecord read_config(const std::string& path) {
  FileRecord result;
  const FileText file = read_whole_file(path);
  if (file.error) {
    result.error = file.error;
    return result;
  }
  // The file is plain UTF-8: a byte-order mark is not skipped but refused, as is ill-formed UTF-8.
  if (file.bytes.starts_with("\xEF\xBB\xBF")) {
    result.error = "JSON inválido: línea 1, columna 1: el archivo empieza con una marca de orden de bytes (BOM) UTF-8";
    return result;
  }
  std::size_t where = 0;
  if (!is_valid_utf8(file.bytes, &where)) {
    result.error = "JSON inválido: " + text_position(file.bytes, where) + ": UTF-8 no válido";
    return result;
  }
  try {
    Json parsed = Json::parse(file.bytes);
    if (parsed.is_object()) result.record = std::move(parsed);
  } catch (const Json::exception& e) {
    result.error = "JSON inválido: " + json_fault(file.bytes, e);
  }
  return result;
}

// Writes the file whole and on to the disk before it is renamed into place, so that a crash or a
// power cut right after the rename can't leave config.json empty. On a failure the partial file is
// removed (on a full disk it would only take space) and the failure thrown.
void write_whole_file(const std::string& path, const std::string& text) {
  std::FILE* f = open_file(path, "wb");
  if (f == nullptr) throw std::runtime_error(error_text(errno) + ": " + quote_literal(path));
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), f);
  int code = 0;
  if (written != text.size()) code = errno != 0 ? errno : EIO;
  if (code == 0 && std::fflush(f) != 0) code = errno != 0 ? errno : EIO;
  if (code == 0) code = sync_to_disk(f);
  if (std::fclose(f) != 0 && code == 0) code = errno != 0 ? errno : EIO;
  if (code != 0) {
    std::error_code ignored;
    fs::remove(utf8_path(path), ignored);
    throw std::runtime_error(error_text(code) + ": " + quote_literal(path));
  }
}

}  // namespace

std::string keep_damaged_copy() {
  const std::string path = config_path();
  const std::string copy = path_in_data_dir(DAMAGED_COPY_NAME);
  const auto refuse = [&](const std::string& why) {
    return std::runtime_error("No se pudo guardar una copia de " + path + " en " + copy + " (" + why +
                              "); no se escribe encima sin ella");
  };
  const FileText file = read_whole_file(path);
  if (file.error) throw refuse(*file.error);
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    const std::string tmp = copy + ".tmp";
    try {
      write_whole_file(tmp, file.bytes);
    } catch (const std::exception& e) {
      throw refuse(e.what());
    }
    std::error_code ec;
    fs::rename(utf8_path(tmp), utf8_path(copy), ec);
    if (ec) throw refuse(error_text(ec.value()) + ": " + quote_literal(tmp) + " -> " + quote_literal(copy));
  }
  log_warning(LOG, "Se guardó una copia de la configuración dañada en " + copy);
  return copy;
}

LoadedConfig load() {
  Json record = to_json(Config{});
  const std::string path = config_path();
  std::error_code ec;
  const fs::file_status status = fs::status(utf8_path(path), ec);
  // Anything but a plain "not there" (a folder in the way, no permission) is read and reported.
  if (status.type() == fs::file_type::not_found) {
    try {
      return {save(record), std::nullopt};
    } catch (const std::exception& e) {
      // A read-only or full data folder: the agent serves with the defaults, and the next save of
      // the settings tries again.
      log_error(LOG, "No se pudo guardar " + path + " (" + e.what() + "); se usan valores por defecto");
      return {normalize(record), std::nullopt};
    }
  }
  const FileRecord file = read_config(path);
  if (file.error) {
    log_warning(LOG, "No se pudo leer " + path + " (" + *file.error + "); se usan valores por defecto");
    // Kept at once, while it is as the user left it: the next save writes over it.
    DamagedFile damaged;
    try {
      damaged.copia = keep_damaged_copy();
    } catch (const std::exception& e) {
      log_warning(LOG, e.what());
    }
    return {normalize(record), damaged};
  }
  if (file.record) {
    for (const auto& [key, v] : file.record->items()) {
      if (is_setting_key(key)) record[key] = v;
    }
  }
  const Config cfg = normalize(record);
  for (const std::string& change : normalization_changes(record, cfg)) log_info(LOG, change);
  return {cfg, std::nullopt};
}

Config save(const Json& record) {
  const Config cfg = normalize(record);
  const std::string text = config_text(cfg, is_windows());
  const std::string final_path = config_path();
  const std::string tmp_path = final_path + ".tmp";

  {
    std::lock_guard<std::mutex> lock(file_mutex);
    write_whole_file(tmp_path, text);
    // rename replaces config.json in one step, so a reader sees the old file or the new one.
    std::error_code ec;
    fs::rename(utf8_path(tmp_path), utf8_path(final_path), ec);
    if (ec) {
      throw std::runtime_error(error_text(ec.value()) + ": " + quote_literal(tmp_path) + " -> " +
                               quote_literal(final_path));
    }
  }
  for (const std::string& change : normalization_changes(record, cfg)) log_info(LOG, change);
  return cfg;
}

namespace {

// config.json's layout for one value at `level`: a non-empty list or object one member per line
// at the next level, 2 spaces a level; scalars, [] and {} on the line.
void write_value(std::string& out, const Json& v, int level, const std::string& eol) {
  const auto scalar = [](const Json& x) { return x.dump(-1, ' ', false, Json::error_handler_t::replace); };
  if (!v.is_array() && !v.is_object()) {
    out += scalar(v);
    return;
  }
  if (v.empty()) {
    out += v.is_array() ? "[]" : "{}";
    return;
  }
  out += (v.is_array() ? "[" : "{") + eol;
  const std::string pad(static_cast<std::size_t>(level + 1) * 2, ' ');
  std::size_t index = 0;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += pad;
    if (v.is_object()) out += scalar(Json(it.key())) + ": ";
    write_value(out, *it, level + 1, eol);
    if (++index < v.size()) out += ",";
    out += eol;
  }
  out += std::string(static_cast<std::size_t>(level) * 2, ' ') + (v.is_array() ? "]" : "}");
}

}  // namespace

std::string config_text(const Config& cfg, bool crlf) {
  std::string out;
  write_value(out, to_json(cfg), 0, crlf ? "\r\n" : "\n");
  return out;
}

}  // namespace agent
