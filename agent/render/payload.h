#pragma once
// The content of a print request as bytes: strict base64 (RFC 4648), plain or as a data URL that
// also declares a media type, and the kind those bytes are to be rendered as.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/render/render.h"

namespace agent {

struct DecodedPayload {
  std::vector<std::uint8_t> data;   // never empty
  std::optional<std::string> tipo;  // media type of a data-URL prefix, lower-cased
};

// `archivo` is the raw request member, of any JSON type. Throws PayloadError.
DecodedPayload decode_base64(const Json& archivo);
// "pdf", "image" or "text"; signatures win over the declared type. Throws PayloadError.
std::string detect_kind(std::span<const std::uint8_t> data, const std::optional<std::string>& tipo);

}  // namespace agent
