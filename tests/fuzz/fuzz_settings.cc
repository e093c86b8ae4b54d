// A settings body as POST /config gets it: the JSON reader, then normalize, whose result must
// hold every rule whatever came in, and config.json's text of it, which must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/settings/config.h"
#include "agent/http/http.h"
#include "agent/render/render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  Json body;
  try {
    body = parse_body(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const PayloadError&) {
    return 0;
  }
  const Config c = normalize(body);
  const bool ok = c.puerto >= 1024 && c.puerto <= 65535 && (c.modo == "escpos" || c.modo == "driver") &&
                  dots_for_width(c.ancho_mm).has_value() && c.puntos >= 0 && c.puntos <= 2048 && c.umbral >= 1 &&
                  c.umbral <= 254 && c.lineas_avance >= 0 && c.lineas_avance <= 20 && c.copias >= 1 &&
                  c.copias <= 10 && c.margen_izq_puntos >= 0 && c.margen_izq_puntos <= 200;
  if (!ok) std::abort();
  const Json j = to_json(c);
  if (j.size() != 13) std::abort();
  // What is saved reads back as the same settings, but for the empty allowed-site entries (left
  // by an entry that was only "/"), which match nothing and which reading a list drops.
  Config expected = c;
  std::erase(expected.origenes_permitidos, std::string());
  const Config again = normalize(Json::parse(config_text(c, false)));
  if (to_json(again) != to_json(expected)) std::abort();
  return 0;
}
