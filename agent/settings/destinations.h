#pragma once
// Named destinations, the `destinos` setting: further printers (the kitchen's, the bar's) that a
// request names, each with settings of its own over the main ones; their normalisation, their
// lines in the log, and the settings that a job to one of them uses.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"
#include "agent/settings/config.h"

namespace agent {

inline constexpr std::size_t MAX_DESTINOS = 16;
inline constexpr std::size_t MAX_DESTINO_NAME = 32;

// 1 to MAX_DESTINO_NAME characters, each an ASCII letter or digit, "-" or "_".
bool valid_destino_name(std::string_view name);

// The entries of `value` that can be used, in their order, each normalised. Nothing is refused
// as a whole: a value that is no object gives none (the default); an entry whose name (trimmed)
// is not valid, repeats an earlier name in another letter case, is no object, has no
// `impresora`, or comes after MAX_DESTINOS kept ones is left out; within an entry, `impresora`
// and the ten print settings go through the main settings' conversion and rule, and a value
// where the main settings would take the default is left out, so that the main settings decide
// it; other members are dropped.
std::vector<Destino> normalize_destinos(const Json& value);
// {name: {"impresora": …, own settings…}, …} in order.
Json destinos_json(const std::vector<Destino>& destinos);
// What normalize_destinos changed in `value`, one line each, as the settings' log shows them:
// "destinos.cocina.copias: 25 → 10", "destinos: se descarta \"caja 1\" (…)".
std::vector<std::string> destinos_changes(const Json& value);

// The entry that `name` (trimmed) names without regard to letter case; null when none does.
const Destino* find_destino(const Config& cfg, std::string_view name);
// Like find_destino; throws PayloadError "Destino desconocido: {name}" when none does.
const Destino& destino_named(const Config& cfg, std::string_view name);
// The settings a job to `d` uses: `cfg` with the entry's destination and own values over it.
Config destino_config(const Config& cfg, const Destino& d);

}  // namespace agent
