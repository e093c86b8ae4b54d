// The content member of a print request: base64 or a data URL, then the kind of the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/render/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  // The first byte, when there is one, is the declared type's choice; the rest is `archivo`.
  static const char* TYPES[] = {nullptr, "application/pdf", "image/png", "text/plain", "application/octet-stream"};
  const char* tipo = size > 0 ? TYPES[data[0] % 5] : nullptr;
  const std::string text(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
  try {
    const DecodedPayload decoded = decode_base64(Json(text));
    if (decoded.data.empty()) std::abort();
    detect_kind(decoded.data, tipo ? std::optional<std::string>(tipo) : decoded.tipo);
  } catch (const PayloadError&) {
  }
  return 0;
}
