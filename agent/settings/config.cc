// The settings table: each key in its order, the field of Config it fills and the rule that holds
// its value; normalize, the JSON of a Config and the list of what normalisation changed follow it.
#include "agent/settings/config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "agent/base/text.h"
#include "agent/settings/destinations.h"

namespace agent {

namespace {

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
  clamp,         // held between lo and hi
  within,        // the default when outside lo..hi
  one_of,        // the default when `allowed` refuses it
  off_or_clamp,  // 0 and below give 0 (off); any other value is held between lo and hi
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
  // A setting that came after the first 13: written only when it does not hold its default.
  bool written_when_set = false;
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
    {"destinos", &Config::destinos, Rule::none, 0, 0, nullptr, nullptr, true},
    {"permitir_escpos", &Config::permitir_escpos, Rule::none, 0, 0, nullptr, nullptr, true},
    {"columnas_texto", &Config::columnas_texto, Rule::off_or_clamp, MIN_COLUMNAS_TEXTO, MAX_COLUMNAS_TEXTO,
     nullptr, nullptr, true},
    {"guardar_tickets", &Config::guardar_tickets, Rule::none, 0, 0, nullptr, nullptr, true},
};

const Setting* find_setting(std::string_view name) {
  for (const Setting& s : SETTINGS) {
    if (name == s.key) return &s;
  }
  return nullptr;
}

// A setting's value as JSON.
template <class T>
Json value_json(const T& value) {
  return Json(value);
}
Json value_json(const std::vector<Destino>& destinos) { return destinos_json(destinos); }

// Every setting of the record, those at their default included.
Json all_settings_json(const Config& cfg) {
  Json j = Json::object();
  for (const Setting& setting : SETTINGS) {
    std::visit([&](auto field) { j[setting.key] = value_json(cfg.*field); }, setting.field);
  }
  return j;
}

// A whole number under its rule, nothing where the rule refuses it; range tests see the whole
// (saturated) value.
std::optional<long long> rule_result(const Setting& s, long long v) {
  switch (s.rule) {
    case Rule::clamp: return std::clamp(v, s.lo, s.hi);
    case Rule::off_or_clamp:
      return v <= 0 ? 0 : std::clamp(v, s.lo, s.hi);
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

}  // namespace

bool is_setting_key(std::string_view name) { return find_setting(name) != nullptr; }

PrintMode print_mode_of(const Config& cfg) { return cfg.modo == "escpos" ? PrintMode::escpos : PrintMode::driver; }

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

Json to_json(const Config& cfg) {
  const Config defaults;
  Json j = Json::object();
  for (const Setting& setting : SETTINGS) {
    std::visit(
        [&](auto field) {
          if (!setting.written_when_set || !(cfg.*field == defaults.*field)) j[setting.key] = value_json(cfg.*field);
        },
        setting.field);
  }
  return j;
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

std::vector<std::string> normalization_changes(const Json& record, const Config& normalized) {
  std::vector<std::string> lines;
  if (!record.is_object()) return lines;
  const Json after = all_settings_json(normalized);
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

}  // namespace agent
