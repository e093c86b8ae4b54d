#include "agent/settings/config.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/base/wildcard.h"
#include "agent/base/version.h"
#include "agent/base/text.h"
#include "agent/base/utf8_path.h"
#include "agent/settings/destinations.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* LOG = "agent.config";

// Guards writing config.json.tmp and replacing config.json. Taken after AgentState's lock, never
// before it.
std::mutex file_mutex;

struct PaperWidth {
  int ancho_mm;
  int puntos;
};
constexpr PaperWidth ANCHOS_PUNTOS[] = {{44, 288}, {57, 384}, {58, 384}, {76, 512}, {80, 576}};

// The text form of a value met where a text is expected: a text itself; null nothing; booleans
// "true"/"false"; numbers in their JSON notation (42, -7, 3.5, 1e+20); arrays and objects as
// their one-line JSON.
std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    default: return dump_spaced(v);
  }
}

std::string to_text(const Json& v) { return is_empty(v) ? std::string() : trim(text_form(v)); }

// ---- The settings table: each key in its order, the field it fills, and the rule that
// normalize applies once the value has its type. config.json, the HTTP answers and the list of
// keys all follow it.

enum class Rule {
  none,
  clamp,     // held between lo and hi
  within,    // the default when outside lo..hi
  one_of,    // the default when `allowed` refuses it
};

using Field = std::variant<long long Config::*, int Config::*, bool Config::*, std::string Config::*,
                           std::vector<std::string> Config::*, std::vector<Destino> Config::*>;

struct Setting {
  const char* key;
  Field field;
  Rule rule = Rule::none;
  long long lo = 0;
  long long hi = 0;
  bool (*allowed_whole)(long long) = nullptr;
  bool (*allowed_text)(std::string_view) = nullptr;
};

bool paper_width(long long mm) { return mm >= 0 && mm <= 1000 && dots_for_width(static_cast<int>(mm)); }
bool print_mode(std::string_view modo) { return modo == "escpos" || modo == "driver"; }

const Setting SETTINGS[] = {
    {"puerto", &Config::puerto, Rule::within, 1024, 65535},
    {"impresora", &Config::impresora},
    {"modo", &Config::modo, Rule::one_of, 0, 0, nullptr, print_mode},
    {"ancho_mm", &Config::ancho_mm, Rule::one_of, 0, 0, paper_width},
    {"puntos", &Config::puntos, Rule::clamp, 0, 2048},
    {"dither", &Config::dither},
    {"umbral", &Config::umbral, Rule::clamp, 1, 254},
    {"lineas_avance", &Config::lineas_avance, Rule::clamp, 0, 20},
    {"cortar", &Config::cortar},
    {"abrir_gaveta", &Config::abrir_gaveta},
    {"copias", &Config::copias, Rule::clamp, 1, 10},
    {"margen_izq_puntos", &Config::margen_izq_puntos, Rule::clamp, 0, 200},
    {"origenes_permitidos", &Config::origenes_permitidos},
    {"destinos", &Config::destinos},
};

const Setting* find_setting(std::string_view name) {
  for (const Setting& s : SETTINGS) {
    if (name == s.key) return &s;
  }
  return nullptr;
}

// A whole number under its rule, nothing where the rule refuses it; range tests see the whole
// (saturated) value.
std::optional<long long> rule_result(const Setting& s, long long v) {
  switch (s.rule) {
    case Rule::clamp: return std::clamp(v, s.lo, s.hi);
    case Rule::within:
      return v >= s.lo && v <= s.hi ? std::optional<long long>(v) : std::nullopt;
    case Rule::one_of:
      return s.allowed_whole(v) ? std::optional<long long>(v) : std::nullopt;
    case Rule::none: break;
  }
  return v;
}

long long apply_rule(const Setting& s, long long v, long long fallback) {
  return rule_result(s, v).value_or(fallback);
}

// Each kind of field from the record's value (null when the key is missing), by its conversion.
// A conversion that fails gives the default, not an earlier value.
void fill(const Setting& s, long long Config::*f, const Json* v, Config& cfg, const Config& defaults) {
  const long long fallback = defaults.*f;
  cfg.*f = apply_rule(s, v ? _to_whole(*v).value_or(fallback) : fallback, fallback);
}
void fill(const Setting& s, int Config::*f, const Json* v, Config& cfg, const Config& defaults) {
  const long long fallback = defaults.*f;
  cfg.*f = static_cast<int>(apply_rule(s, v ? _to_whole(*v).value_or(fallback) : fallback, fallback));
}
void fill(const Setting&, bool Config::*f, const Json* v, Config& cfg, const Config& defaults) {
  cfg.*f = v ? _to_bool(*v) : defaults.*f;
}
void fill(const Setting& s, std::string Config::*f, const Json* v, Config& cfg, const Config& defaults) {
  std::string text = v ? to_text(*v) : defaults.*f;
  if (s.rule == Rule::one_of && !s.allowed_text(text)) text = defaults.*f;
  cfg.*f = std::move(text);
}
void fill(const Setting&, std::vector<std::string> Config::*f, const Json* v, Config& cfg,
          const Config& defaults) {
  cfg.*f = v ? _to_str_list(*v).value_or(defaults.*f) : defaults.*f;
}
void fill(const Setting&, std::vector<Destino> Config::*f, const Json* v, Config& cfg,
          const Config& defaults) {
  cfg.*f = v ? normalize_destinos(*v) : defaults.*f;
}

// One value by its field's conversion and rule, as fill stores it; nothing where fill would put
// the default.
template <class Whole>
std::optional<Json> converted(const Setting& s, Whole Config::*, const Json& v) {
  const std::optional<long long> whole = _to_whole(v);
  if (!whole) return std::nullopt;
  const std::optional<long long> kept = rule_result(s, *whole);
  if (!kept) return std::nullopt;
  return Json(static_cast<Whole>(*kept));
}
std::optional<Json> converted(const Setting&, bool Config::*, const Json& v) { return Json(_to_bool(v)); }
std::optional<Json> converted(const Setting& s, std::string Config::*, const Json& v) {
  std::string text = to_text(v);
  if (s.rule == Rule::one_of && !s.allowed_text(text)) return std::nullopt;
  return Json(std::move(text));
}
std::optional<Json> converted(const Setting&, std::vector<std::string> Config::*, const Json& v) {
  const auto list = _to_str_list(v);
  if (!list) return std::nullopt;
  return Json(*list);
}
std::optional<Json> converted(const Setting&, std::vector<Destino> Config::*, const Json& v) {
  return destinos_json(normalize_destinos(v));
}

// A setting's member of the JSON record; `destinos` only when it holds an entry, so that a
// config.json and an answer without named destinations read as they always have.
template <class T>
void put(Json& j, const char* key, const T& value) {
  j[key] = value;
}
void put(Json& j, const char* key, const std::vector<Destino>& destinos) {
  if (!destinos.empty()) j[key] = destinos_json(destinos);
}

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

// A folder joined with one name, in the notation of `os`.
std::string join_path(Os os, const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  const char last = base.back();
  if (os == Os::windows) {
    const bool drive_only = base.size() == 2 && base[1] == ':';
    if (last == '\\' || last == '/' || drive_only) return base + name;
    return base + "\\" + name;
  }
  if (last == '/') return base + name;
  return base + "/" + name;
}

std::optional<std::string> env_value(const EnvVars& env, const char* name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::string path_in_data_dir(const char* name) { return utf8_text(utf8_path(data_dir()) / name); }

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

// Whole numbers keep their full value (saturated at the ends of long long) so that the range rules
// see a huge number as out of range at its end. Large integers that the parser read as floating
// point take the same path.
std::optional<long long> _to_whole(const Json& v) {
  constexpr long long MAX = std::numeric_limits<long long>::max();
  constexpr long long MIN = std::numeric_limits<long long>::min();
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(MAX) ? MAX : static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return std::nullopt;
      if (d >= 9223372036854775808.0) return MAX;  // 2^63
      if (d < -9223372036854775808.0) return MIN;
      return static_cast<long long>(std::trunc(d));
    }
    case Json::value_t::string: return parse_whole_number(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::vector<std::string> default_origins() {
  std::vector<std::string> origins = billing_origins();
  for (const char* loopback :
       {"http://localhost:*", "https://localhost:*", "http://127.0.0.1:*", "https://127.0.0.1:*"}) {
    origins.emplace_back(loopback);
  }
  return origins;
}

Json to_json(const Config& cfg) {
  Json j = Json::object();
  for (const Setting& setting : SETTINGS) {
    std::visit([&](auto field) { put(j, setting.key, cfg.*field); }, setting.field);
  }
  return j;
}

bool is_setting_key(std::string_view key) { return find_setting(key) != nullptr; }

std::optional<Json> normalize_setting(std::string_view key, const Json& value) {
  const Setting* setting = find_setting(key);
  if (setting == nullptr) return std::nullopt;
  return std::visit([&](auto field) { return converted(*setting, field, value); }, setting->field);
}

Config with_settings(Config base, const Json& values) {
  if (!values.is_object()) return base;
  const Config defaults;
  for (const Setting& setting : SETTINGS) {
    const auto it = values.find(setting.key);
    if (it == values.end()) continue;
    std::visit([&](auto field) { fill(setting, field, &*it, base, defaults); }, setting.field);
  }
  return base;
}

std::optional<int> dots_for_width(int ancho_mm) {
  for (const PaperWidth& w : ANCHOS_PUNTOS) {
    if (w.ancho_mm == ancho_mm) return w.puntos;
  }
  return std::nullopt;
}

int ancho_puntos(const Config& cfg) {
  if (cfg.puntos != 0) return cfg.puntos;
  return dots_for_width(cfg.ancho_mm).value_or(dots_for_width(80).value());
}

bool _to_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string t = to_lower(trim(value.get_ref<const std::string&>()));
    for (const char* yes : {"1", "true", "si", "sí", "yes", "on"}) {
      if (t == yes) return true;
    }
    return false;
  }
  return !is_empty(value);
}

std::optional<std::vector<std::string>> _to_str_list(const Json& value) {
  std::vector<Json> entries;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ',' || text[i] == '\n') {
        entries.emplace_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
  } else if (value.is_array()) {
    entries.assign(value.begin(), value.end());
  } else {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const Json& entry : entries) {
    const std::string t = trim(text_form(entry));
    if (!t.empty()) out.push_back(normalized_origin(t));
  }
  return out;
}

Config normalize(const Json& record) {
  Config cfg;
  if (!record.is_object()) return cfg;
  const Config defaults;
  for (const Setting& setting : SETTINGS) {
    const auto it = record.find(setting.key);
    const Json* value = it == record.end() ? nullptr : &*it;
    std::visit([&](auto field) { fill(setting, field, value, cfg, defaults); }, setting.field);
  }
  return cfg;
}

std::string data_dir_for(Os os, const EnvVars& env, const std::string& home) {
  if (const auto own = env_value(env, DIR_VARIABLE); own && !own->empty()) {
    const fs::path p = utf8_path(*own);
    return p.is_absolute() ? *own : utf8_text(fs::absolute(p).lexically_normal());
  }
  switch (os) {
    case Os::windows: {
      // A set APPDATA counts even when empty, which leaves the folder relative.
      const std::string base = env_value(env, "APPDATA").value_or(home);
      return join_path(os, base, APP_NAME);
    }
    case Os::macos:
      return join_path(os, join_path(os, join_path(os, home, "Library"), "Application Support"), APP_NAME);
    case Os::linux:
    default: {
      const auto xdg = env_value(env, "XDG_CONFIG_HOME");
      const std::string base = (xdg && xdg->starts_with('/')) ? *xdg : join_path(os, home, ".config");
      return join_path(os, base, APP_NAME);
    }
  }
}

std::string data_dir() {
  const std::string dir = data_dir_for(current_os(), current_env(), home_dir());
  // A folder that can't be made is still the folder: writing config.json or the log there then
  // fails with the system's own reason, where it is reported.
  std::error_code ignored;
  fs::create_directories(utf8_path(dir), ignored);
  return dir;
}

std::string config_path() { return path_in_data_dir("config.json"); }

std::string log_path() { return path_in_data_dir("agent.log"); }

std::vector<std::string> normalization_changes(const Json& record, const Config& normalized) {
  std::vector<std::string> lines;
  if (!record.is_object()) return lines;
  const Json after = to_json(normalized);
  for (const Setting& setting : SETTINGS) {
    const auto it = record.find(setting.key);
    if (it == record.end()) continue;
    const Json& before = *it;
    if (std::holds_alternative<std::vector<Destino> Config::*>(setting.field)) {
      for (std::string& line : destinos_changes(before)) lines.push_back(std::move(line));
      continue;
    }
    const Json& now = after.at(setting.key);
    if (before == now) continue;
    // The page sends its numbers as texts: "3" that became 3 is the same setting.
    if (before.is_string() && now.is_number_integer() &&
        parse_whole_number(before.get_ref<const std::string&>()) == now.get<long long>()) {
      continue;
    }
    lines.push_back(std::string(setting.key) + ": " + dump_spaced(before) + " → " + dump_spaced(now));
  }
  return lines;
}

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

std::string config_text(const Config& cfg, bool crlf) {
  std::string out;
  write_value(out, to_json(cfg), 0, crlf ? "\r\n" : "\n");
  return out;
}

std::string normalized_origin(std::string_view origin) {
  std::string o = to_lower(trim(origin));
  // Trailing slashes and the blanks before them both go ("…:1500 /" is "…:1500"), so that a
  // normalised entry normalises to itself when config.json is read back.
  while (!o.empty() && o.back() == '/') {
    while (!o.empty() && o.back() == '/') o.pop_back();
    o = trim(o);
  }
  return o;
}

bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& patterns) {
  if (!origin || origin->empty()) return false;
  const std::u32string normalized = to_u32(normalized_origin(*origin));
  for (const std::string& pattern : patterns) {
    if (pattern == "*") return true;
    // An empty pattern (an entry that was only slashes) never admits anything.
    if (pattern.empty()) continue;
    if (wildcard_match(to_u32(pattern), normalized)) return true;
  }
  return false;
}

}  // namespace agent
