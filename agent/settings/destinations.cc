#include "agent/settings/destinations.h"

#include <optional>
#include <utility>

#include "agent/base/errors.h"
#include "agent/base/text.h"

namespace agent {

namespace {

// The settings an entry may hold besides its destination, in settings order.
constexpr const char* OWN_KEYS[] = {"modo",   "ancho_mm",         "puntos", "dither",
                                    "umbral", "lineas_avance",    "cortar", "abrir_gaveta",
                                    "copias", "margen_izq_puntos"};

// Names are compared without regard to letter case; they are ASCII, so ASCII folding is all.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A page that sends its numbers as texts ("58" for 58) changed nothing.
bool same_value(const Json& before, const Json& after) {
  if (before == after) return true;
  return before.is_string() && after.is_number_integer() &&
         parse_whole_number(before.get_ref<const std::string&>()) == after.get<long long>();
}

struct Normalized {
  std::vector<Destino> kept;
  std::vector<std::string> changes;
};

Normalized normalize_all(const Json& value) {
  Normalized out;
  if (!value.is_object()) {
    out.changes.push_back("destinos: " + dump_spaced(value) + " → {}");
    return out;
  }
  for (const auto& [raw_name, entry] : value.items()) {
    const std::string name = trim(raw_name);
    const std::string shown = dump_spaced(Json(raw_name));
    const auto drop = [&](const std::string& why) {
      out.changes.push_back("destinos: se descarta " + shown + " (" + why + ")");
    };
    if (!valid_destino_name(name)) {
      drop("el nombre debe tener de 1 a 32 letras sin tilde, dígitos, - o _");
      continue;
    }
    const Destino* earlier = nullptr;
    for (const Destino& d : out.kept) {
      if (folded(d.nombre) == folded(name)) earlier = &d;
    }
    if (earlier != nullptr) {
      drop("repite el nombre " + dump_spaced(Json(earlier->nombre)));
      continue;
    }
    if (!entry.is_object()) {
      drop("no es un objeto");
      continue;
    }
    const auto printer = entry.find("impresora");
    const std::string impresora =
        printer == entry.end() ? ""
                               : normalize_setting("impresora", *printer).value_or("").get<std::string>();
    if (impresora.empty()) {
      drop("le falta impresora");
      continue;
    }
    if (out.kept.size() == MAX_DESTINOS) {
      drop("hay más de 16 destinos");
      continue;
    }
    if (name != raw_name) out.changes.push_back("destinos: " + shown + " → " + dump_spaced(Json(name)));
    Destino d;
    d.nombre = name;
    d.impresora = impresora;
    const std::string prefix = "destinos." + name + ".";
    if (*printer != Json(impresora)) {
      out.changes.push_back(prefix + "impresora: " + dump_spaced(*printer) + " → " +
                            dump_spaced(Json(impresora)));
    }
    for (const char* key : OWN_KEYS) {
      const auto it = entry.find(key);
      if (it == entry.end()) continue;
      const std::optional<Json> v = normalize_setting(key, *it);
      if (!v) {
        out.changes.push_back(prefix + key + ": " + dump_spaced(*it) + " → (el de la configuración general)");
        continue;
      }
      if (!same_value(*it, *v))
        out.changes.push_back(prefix + key + ": " + dump_spaced(*it) + " → " + dump_spaced(*v));
      d.ajustes[key] = *v;
    }
    out.kept.push_back(std::move(d));
  }
  return out;
}

}  // namespace

bool valid_destino_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_DESTINO_NAME) return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

std::vector<Destino> normalize_destinos(const Json& value) { return normalize_all(value).kept; }

std::vector<std::string> destinos_changes(const Json& value) { return normalize_all(value).changes; }

Json destinos_json(const std::vector<Destino>& destinos) {
  Json out = Json::object();
  for (const Destino& d : destinos) {
    Json entry = Json::object();
    entry["impresora"] = d.impresora;
    for (const auto& [key, v] : d.ajustes.items()) entry[key] = v;
    out[d.nombre] = std::move(entry);
  }
  return out;
}

const Destino* find_destino(const Config& cfg, std::string_view name) {
  const std::string wanted = folded(trim(name));
  for (const Destino& d : cfg.destinos) {
    if (folded(d.nombre) == wanted) return &d;
  }
  return nullptr;
}

const Destino& destino_named(const Config& cfg, std::string_view name) {
  if (const Destino* d = find_destino(cfg, name)) return *d;
  const std::string shown = trim(name);
  // A name with control characters is quoted, so that it can't break the log line it lands in.
  bool plain = true;
  for (unsigned char c : shown) plain = plain && c >= 0x20 && c != 0x7F;
  throw PayloadError("Destino desconocido: " + (plain ? shown : quote_literal(shown)));
}

Config destino_config(const Config& cfg, const Destino& d) {
  Json own = d.ajustes;
  own["impresora"] = d.impresora;
  return with_settings(cfg, own);
}

}  // namespace agent
