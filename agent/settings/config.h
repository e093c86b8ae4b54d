#pragma once
// The settings: the Config record with its defaults and normalisation (config.cc, the settings
// table), the per-user data folder (data_dir.cc), config.json (config_file.cc), and origin_allowed,
// the match of a web origin against the allowed patterns (origins.cc).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"
#include "agent/os/os.h"

namespace agent {

inline constexpr int DEFAULT_PORT = 9876;
// The environment variable that names the data folder (set by --dir).
inline constexpr const char* DIR_VARIABLE = "MIRTAVEN_PRINT_AGENT_DIR";

// The billing web application's origins (set at build time) followed by the four loopback patterns.
std::vector<std::string> default_origins();
const std::vector<std::string>& billing_origins();  // generated at configure time

// A named destination of `destinos`: a further printer (the kitchen's, the bar's) that a print
// request picks by its name, with settings of its own.
struct Destino {
  std::string nombre;     // as written in the settings; requests name it in any letter case
  std::string impresora;  // never empty: any destination form
  // The entry's own values among modo, ancho_mm, puntos, dither, umbral, lineas_avance, cortar,
  // abrir_gaveta, copias and margen_izq_puntos, normalised, in settings order; the main settings
  // give the ones it leaves out.
  Json ajustes = Json::object();

  bool operator==(const Destino&) const = default;
};

struct Config {
  long long puerto = DEFAULT_PORT;  // may hold an unnormalised --puerto override
  std::string impresora;
  std::string modo = "escpos";
  int ancho_mm = 80;
  int puntos = 0;
  bool dither = false;
  int umbral = 160;
  int lineas_avance = 4;
  bool cortar = true;
  bool abrir_gaveta = false;
  int copias = 1;
  int margen_izq_puntos = 0;
  std::vector<std::string> origenes_permitidos = default_origins();
  std::vector<Destino> destinos;  // at most 16, names distinct without letter case (destinations.h)
  // Tickets that the billing application encoded itself (declared application/vnd.escpos) go to
  // the printer byte for byte.
  bool permitir_escpos = false;
  // Characters that a text line holds across the paper: the text is drawn at the largest size that
  // fits so many; 0 draws it at the default size. 0 or MIN_COLUMNAS_TEXTO to MAX_COLUMNAS_TEXTO.
  int columnas_texto = 0;
  // The streams (or, for the system's driver, the page images) of the last printed tickets are
  // kept in the data folder, to be looked at and printed again (jobs/tickets.h).
  bool guardar_tickets = true;
};

inline constexpr int MIN_COLUMNAS_TEXTO = 24;
inline constexpr int MAX_COLUMNAS_TEXTO = 64;

// How a job prints: an ESC/POS stream through a raw channel, or pages through the system's driver.
enum class PrintMode { escpos, driver };
// The mode the settings choose (`modo`, "escpos" or "driver" once normalised).
PrintMode print_mode_of(const Config& cfg);

// The 13 keys in their fixed order, then each later setting that does not hold its default
// (`destinos` with an entry, `permitir_escpos` on, `columnas_texto` not 0, `guardar_tickets` off), in the table's order; so a record
// at its defaults is written exactly as before those settings came.
Json to_json(const Config& cfg);
// Whether `key` names a setting (the 13 and the later ones).
bool is_setting_key(std::string_view key);
// One setting's value as normalize stores it; nothing where normalize would put the key's default
// instead (a value that does not convert, or one that a rule with no clamp refuses: `ancho_mm` 60,
// `modo` "Driver").
std::optional<Json> normalize_setting(std::string_view key, const Json& value);
// `base` with the members of `values` that are settings laid over it, each by its conversion and rule.
Config with_settings(Config base, const Json& values);

// Paper width in mm -> printable dots (44, 57, 58, 76, 80); nothing for other widths.
std::optional<int> dots_for_width(int ancho_mm);
// `puntos` when not 0, else the dots of `ancho_mm`.
int ancho_puntos(const Config& cfg);

// Every conversion and range rule; members outside the 13 keys are dropped. `record` may be any
// JSON value; a non-object gives the defaults.
Config normalize(const Json& record);
bool _to_bool(const Json& value);
// A whole number from JSON: true 1, false 0, a number truncated toward zero, a text read by
// parse_whole_number; saturated at the ends of long long. Nothing for null, lists, objects, NaN
// and texts that are no whole number.
std::optional<long long> _to_whole(const Json& value);
// Nothing when the value is neither a text nor an array.
std::optional<std::vector<std::string>> _to_str_list(const Json& value);

// The data folder for `os` and `env`, as text in that system's notation; not created.
std::string data_dir_for(Os os, const EnvVars& env, const std::string& home);
// The data folder of this process, created (with parents) on every call.
std::string data_dir();
std::string config_path();
std::string log_path();
// The full path of the file `name` in the data folder of this process (data_dir()).
std::string path_in_data_dir(const char* name);

// The copy that keeps a config.json that could not be read, beside it in the data folder.
inline constexpr const char* DAMAGED_COPY_NAME = "config.json.dañado";

// A config.json that was there at start but could not be read or held no valid JSON, so the
// defaults are in use, and that nothing has written over since.
struct DamagedFile {
  std::optional<std::string> copia;  // the full path of its kept copy; nothing when it could not be kept
};

struct LoadedConfig {
  Config cfg;
  std::optional<DamagedFile> damaged;
};

// Reads config.json (writing the defaults when it is missing). A broken file gives the defaults
// with a warning, is kept as config.json.dañado at once and is itself left untouched. Settings
// that normalisation changed are logged at INFO.
LoadedConfig load();
// Keeps config.json's content as config.json.dañado (replacing an older copy) and logs at WARNING
// where; returns the copy's full path. Throws when config.json can't be read or the copy written.
std::string keep_damaged_copy();
// Normalises, writes config.json.tmp and renames it over config.json under the file lock, then
// logs at INFO the settings that normalisation changed. Throws on any write failure, leaving
// config.json as it was.
Config save(const Json& record);
// The settings of `record` (an object) that normalisation gave another value, in settings order,
// each as "{key}: {before} → {after}" with both values in JSON ("ancho_mm: 99 → 80",
// "umbral: \"alto\" → 160"). A whole number written as a text holding it ("3" for 3) is no change.
std::vector<std::string> normalization_changes(const Json& record, const Config& normalized);
// config.json's exact text for a record (CR LF line ends when `crlf`).
std::string config_text(const Config& cfg, bool crlf);

// An origin or an origin pattern as compared: trimmed, lower-cased, without trailing "/".
std::string normalized_origin(std::string_view origin);
// True when the origin (raw or normalised) matches one of the patterns by the wildcard rules.
bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& patterns);

}  // namespace agent
