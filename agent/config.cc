#include "agent/config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "agent/log.h"
#include "agent/version.h"
#include "agent/util/text.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* LOG = "agent.config";
constexpr const char* DIR_VARIABLE = "MIRTAVEN_PRINT_AGENT_DIR";

// Guards writing config.json.tmp and replacing config.json. Taken after AgentState's lock, never
// before it.
std::mutex file_mutex;

struct PaperWidth {
  int ancho_mm;
  int puntos;
};
constexpr PaperWidth ANCHOS_PUNTOS[] = {{44, 288}, {57, 384}, {58, 384}, {76, 512}, {80, 576}};

constexpr const char* KEYS[] = {
    "puerto", "impresora", "modo",   "ancho_mm", "puntos",            "dither",             "umbral",
    "lineas_avance", "cortar", "abrir_gaveta", "copias", "margen_izq_puntos", "origenes_permitidos"};

bool _is_key(const std::string& name) {
  for (const char* k : KEYS) {
    if (name == k) return true;
  }
  return false;
}

// null, false, zero and empty texts, arrays and objects.
bool _is_falsy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

// The text form of a value met where a text is expected: a text itself; null nothing; booleans
// "true"/"false"; numbers in their JSON notation (42, -7, 3.5, 1e+20); arrays and objects as
// their one-line JSON.
std::string _text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    default: return dump_spaced(v);
  }
}

std::string _to_text(const Json& v) { return _is_falsy(v) ? std::string() : trim(_text_form(v)); }

long long _clamp(long long v, long long lo, long long hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A folder joined with one name, in the notation of `os`.
std::string _join(Os os, const std::string& base, const std::string& name) {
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

std::optional<std::string> _env(const EnvVars& env, const char* name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::string _path_in_data_dir(const char* name) { return (fs::path(data_dir()) / name).string(); }

// The whole file, or the reader's description of why it could not be read.
struct FileText {
  std::string bytes;
  std::optional<std::string> error;
};

FileText _read_file(const std::string& path) {
  FileText result;
  std::FILE* f = std::fopen(path.c_str(), "rb");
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

FileRecord _read_config(const std::string& path) {
  FileRecord result;
  const FileText file = _read_file(path);
  if (file.error) {
    result.error = file.error;
    return result;
  }
  // The file is plain UTF-8: a byte-order mark is not skipped but refused, as is ill-formed UTF-8.
  if (file.bytes.starts_with("\xEF\xBB\xBF")) {
    result.error = "byte-order mark (U+FEFF) at the start of the file";
    return result;
  }
  std::size_t where = 0;
  if (!is_valid_utf8(file.bytes, &where)) {
    result.error = "invalid UTF-8 at byte " + std::to_string(where);
    return result;
  }
  try {
    Json parsed = Json::parse(file.bytes);
    if (parsed.is_object()) result.record = std::move(parsed);
  } catch (const Json::exception& e) {
    result.error = e.what();
  }
  return result;
}

void _write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error(error_text(errno) + ": " + quote_literal(path));
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), f);
  int code = 0;
  if (written != text.size()) code = errno != 0 ? errno : EIO;
  if (std::fclose(f) != 0 && code == 0) code = errno != 0 ? errno : EIO;
  if (code != 0) throw std::runtime_error(error_text(code) + ": " + quote_literal(path));
}

// fnmatch-style wildcards over code points: "*", "?", bracket sets with ranges and "[!"; every
// other character, the backslash included, is literal.
enum class TokenKind { literal, any, star, set };

struct CharRange {
  char32_t lo;
  char32_t hi;
};

struct Token {
  TokenKind kind = TokenKind::literal;
  char32_t ch = 0;
  bool negated = false;
  bool match_all = false;          // "[!" whose set came out empty: any one character
  std::vector<CharRange> ranges;   // single characters are ranges of one
};

bool _accepts(const Token& t, char32_t c) {
  switch (t.kind) {
    case TokenKind::literal: return c == t.ch;
    case TokenKind::any: return true;
    case TokenKind::star: return false;
    case TokenKind::set: {
      if (t.match_all) return true;
      bool inside = false;
      for (const CharRange& r : t.ranges) inside = inside || (c >= r.lo && c <= r.hi);
      return inside != t.negated;
    }
  }
  return false;
}

// The set between the brackets. Hyphens between two members make a range; a hyphen first (after
// any "!") or last is a member; a reversed range drops out together with its two ends.
Token _bracket(std::u32string_view body) {
  Token t;
  t.kind = TokenKind::set;
  t.negated = !body.empty() && body[0] == U'!';

  // Split at the range hyphens into chunks of members; a range runs from the last member of one
  // chunk to the first of the next. The search for the next hyphen starts past the range's end.
  std::vector<std::u32string> chunks;
  std::size_t start = 0;
  std::size_t k = t.negated ? 2 : 1;
  while (k < body.size()) {
    const std::size_t dash = body.find(U'-', k);
    if (dash == std::u32string_view::npos) break;
    chunks.emplace_back(body.substr(start, dash - start));
    start = dash + 1;
    k = dash + 3;
  }
  const std::u32string_view rest = body.substr(start);
  if (!rest.empty() || chunks.empty()) {
    chunks.emplace_back(rest);
  } else {
    chunks.back() += U'-';  // a hyphen just before "]" is a member
  }
  for (std::size_t m = chunks.size() - 1; m > 0; --m) {
    std::u32string& left = chunks[m - 1];
    const std::u32string& right = chunks[m];
    if (!left.empty() && !right.empty() && left.back() > right.front()) {
      left = left.substr(0, left.size() - 1) + right.substr(1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(m));
    }
  }

  struct Atom {
    char32_t ch;
    bool range_dash;
  };
  std::vector<Atom> atoms;
  for (std::size_t m = 0; m < chunks.size(); ++m) {
    if (m > 0) atoms.push_back({U'-', true});
    for (char32_t ch : chunks[m]) atoms.push_back({ch, false});
  }
  std::size_t a = t.negated ? 1 : 0;
  if (a >= atoms.size()) {
    // "[!" with nothing left matches any character; an empty set matches none.
    t.match_all = t.negated;
    t.negated = false;
    return t;
  }
  while (a < atoms.size()) {
    const char32_t lo = atoms[a].ch;
    if (!atoms[a].range_dash && a + 2 < atoms.size() && atoms[a + 1].range_dash && !atoms[a + 2].range_dash) {
      const char32_t hi = atoms[a + 2].ch;
      if (lo <= hi) t.ranges.push_back({lo, hi});
      a += 3;
    } else {
      t.ranges.push_back({lo, lo});
      ++a;
    }
  }
  return t;
}

std::vector<Token> _compile_pattern(std::u32string_view pat) {
  std::vector<Token> tokens;
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    Token t;
    if (c == U'*') {
      if (!tokens.empty() && tokens.back().kind == TokenKind::star) continue;
      t.kind = TokenKind::star;
    } else if (c == U'?') {
      t.kind = TokenKind::any;
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;  // a "]" right after "[" or "[!" is a member
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        t.ch = U'[';  // never closed: an ordinary character
      } else {
        t = _bracket(pat.substr(i, j - i));
        i = j + 1;
      }
    } else {
      t.ch = c;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Whole-text match. Every token but "*" takes exactly one character, so going back to the last
// "*" and letting it take one more character is enough.
bool _wildcard_match(const std::vector<Token>& tokens, std::u32string_view text) {
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t p = 0, s = 0, star = NONE, mark = 0;
  while (s < text.size()) {
    if (p < tokens.size() && tokens[p].kind != TokenKind::star && _accepts(tokens[p], text[s])) {
      ++p;
      ++s;
    } else if (p < tokens.size() && tokens[p].kind == TokenKind::star) {
      star = p++;
      mark = s;
    } else if (star != NONE) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == TokenKind::star) ++p;
  return p == tokens.size();
}

std::string _normalize_origin(std::string_view origin) {
  std::string o = to_lower(trim(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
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
  j["puerto"] = cfg.puerto;
  j["impresora"] = cfg.impresora;
  j["modo"] = cfg.modo;
  j["ancho_mm"] = cfg.ancho_mm;
  j["puntos"] = cfg.puntos;
  j["dither"] = cfg.dither;
  j["umbral"] = cfg.umbral;
  j["lineas_avance"] = cfg.lineas_avance;
  j["cortar"] = cfg.cortar;
  j["abrir_gaveta"] = cfg.abrir_gaveta;
  j["copias"] = cfg.copias;
  j["margen_izq_puntos"] = cfg.margen_izq_puntos;
  j["origenes_permitidos"] = cfg.origenes_permitidos;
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
  return !_is_falsy(value);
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
    std::string t = trim(_text_form(entry));
    if (t.empty()) continue;
    t = to_lower(t);
    while (!t.empty() && t.back() == '/') t.pop_back();
    out.push_back(std::move(t));
  }
  return out;
}

Config normalize(const Json& record) {
  Config cfg;
  if (!record.is_object()) return cfg;
  const Config defaults;
  const auto value = [&](const char* key) -> const Json* {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const auto whole = [&](const char* key, long long fallback) {
    const Json* v = value(key);
    if (v == nullptr) return fallback;
    return _to_whole(*v).value_or(fallback);
  };
  const auto text = [&](const char* key, const std::string& fallback) {
    const Json* v = value(key);
    return v == nullptr ? fallback : _to_text(*v);
  };
  const auto yes_no = [&](const char* key, bool fallback) {
    const Json* v = value(key);
    return v == nullptr ? fallback : _to_bool(*v);
  };

  long long puerto = whole("puerto", defaults.puerto);
  cfg.impresora = text("impresora", defaults.impresora);
  cfg.modo = text("modo", defaults.modo);
  long long ancho_mm = whole("ancho_mm", defaults.ancho_mm);
  long long puntos = whole("puntos", defaults.puntos);
  cfg.dither = yes_no("dither", defaults.dither);
  long long umbral = whole("umbral", defaults.umbral);
  long long lineas_avance = whole("lineas_avance", defaults.lineas_avance);
  cfg.cortar = yes_no("cortar", defaults.cortar);
  cfg.abrir_gaveta = yes_no("abrir_gaveta", defaults.abrir_gaveta);
  long long copias = whole("copias", defaults.copias);
  long long margen = whole("margen_izq_puntos", defaults.margen_izq_puntos);
  if (const Json* v = value("origenes_permitidos")) {
    cfg.origenes_permitidos = _to_str_list(*v).value_or(defaults.origenes_permitidos);
  }

  if (cfg.modo != "escpos" && cfg.modo != "driver") cfg.modo = "escpos";
  cfg.ancho_mm = 80;
  for (const PaperWidth& w : ANCHOS_PUNTOS) {
    if (w.ancho_mm == ancho_mm) cfg.ancho_mm = w.ancho_mm;
  }
  cfg.puerto = (puerto >= 1024 && puerto <= 65535) ? puerto : DEFAULT_PORT;
  cfg.puntos = static_cast<int>(_clamp(puntos, 0, 2048));
  cfg.umbral = static_cast<int>(_clamp(umbral, 1, 254));
  cfg.lineas_avance = static_cast<int>(_clamp(lineas_avance, 0, 20));
  cfg.copias = static_cast<int>(_clamp(copias, 1, 10));
  cfg.margen_izq_puntos = static_cast<int>(_clamp(margen, 0, 200));
  return cfg;
}

std::string data_dir_for(Os os, const EnvVars& env, const std::string& home) {
  if (const auto own = _env(env, DIR_VARIABLE); own && !own->empty()) {
    const fs::path p(*own);
    return p.is_absolute() ? *own : fs::absolute(p).lexically_normal().string();
  }
  switch (os) {
    case Os::windows: {
      // A set APPDATA counts even when empty, which leaves the folder relative.
      const std::string base = _env(env, "APPDATA").value_or(home);
      return _join(os, base, APP_NAME);
    }
    case Os::macos:
      return _join(os, _join(os, _join(os, home, "Library"), "Application Support"), APP_NAME);
    case Os::linux:
    default: {
      const auto xdg = _env(env, "XDG_CONFIG_HOME");
      const std::string base = (xdg && xdg->starts_with('/')) ? *xdg : _join(os, home, ".config");
      return _join(os, base, APP_NAME);
    }
  }
}

std::string data_dir() {
  const std::string dir = data_dir_for(current_os(), current_env(), home_dir());
  fs::create_directories(fs::path(dir));
  return dir;
}

std::string config_path() { return _path_in_data_dir("config.json"); }

std::string log_path() { return _path_in_data_dir("agent.log"); }

Config load() {
  Json record = to_json(Config{});
  const std::string path = config_path();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Anything but a plain "not there" (a folder in the way, no permission) is read and reported.
  if (status.type() == fs::file_type::not_found) {
    return save(record);
  }
  const FileRecord file = _read_config(path);
  if (file.error) {
    log_warning(LOG, "No se pudo leer " + path + " (" + *file.error + "); se usan valores por defecto");
  } else if (file.record) {
    for (const auto& [key, v] : file.record->items()) {
      if (_is_key(key)) record[key] = v;
    }
  }
  return normalize(record);
}

Config save(const Json& record) {
  const Config cfg = normalize(record);
  const std::string text = config_text(cfg, is_windows());
  const std::string dir = data_dir();
  const std::string final_path = (fs::path(dir) / "config.json").string();
  const std::string tmp_path = (fs::path(dir) / "config.json.tmp").string();

  std::lock_guard<std::mutex> lock(file_mutex);
  _write_file(tmp_path, text);
  // rename replaces config.json in one step, so a reader sees the old file or the new one.
  std::error_code ec;
  fs::rename(tmp_path, final_path, ec);
  if (ec) throw std::runtime_error(error_text(ec.value()) + ": " + quote_literal(tmp_path) + " -> " + quote_literal(final_path));
  return cfg;
}

std::string config_text(const Config& cfg, bool crlf) {
  const std::string eol = crlf ? "\r\n" : "\n";
  const auto scalar = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const Json j = to_json(cfg);
  std::string out = "{" + eol;
  std::size_t index = 0;
  for (const auto& [key, v] : j.items()) {
    out += "  " + scalar(Json(key)) + ": ";
    if (v.is_array()) {
      if (v.empty()) {
        out += "[]";
      } else {
        out += "[" + eol;
        for (std::size_t i = 0; i < v.size(); ++i) {
          out += "    " + scalar(v[i]);
          if (i + 1 < v.size()) out += ",";
          out += eol;
        }
        out += "  ]";
      }
    } else {
      out += scalar(v);
    }
    if (++index < j.size()) out += ",";
    out += eol;
  }
  out += "}";
  return out;
}

bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& patterns) {
  if (!origin || origin->empty()) return false;
  const std::u32string normalized = to_u32(_normalize_origin(*origin));
  for (const std::string& pattern : patterns) {
    if (pattern == "*") return true;
    // An empty pattern (an entry that was only slashes) never admits anything.
    if (pattern.empty()) continue;
    if (_wildcard_match(_compile_pattern(to_u32(pattern)), normalized)) return true;
  }
  return false;
}

}  // namespace agent
