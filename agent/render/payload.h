#pragma once
// The content of a print request as bytes: strict base64 (RFC 4648), plain or as a data URL that
// also declares a media type, and the kind those bytes are to be rendered as.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// What a request's content is, as the renderer takes it.
enum class ContentKind { pdf, image, text };
// Its name in answers, the history and the log: "pdf", "image", "text".
std::string_view kind_name(ContentKind kind);
// Signatures win over the declared type. Throws PayloadError.
ContentKind detect_kind(std::span<const std::uint8_t> data, const std::optional<std::string>& tipo);

// The declared type of a ticket that the billing application encoded itself as ESC/POS.
inline constexpr std::string_view ESCPOS_TYPE = "application/vnd.escpos";
// True when `tipo` is ESCPOS_TYPE (in any letter case) and `data` carries none of the PDF, PNG,
// JPEG and BMP signatures, which win over a declared type here as in detect_kind.
bool is_encoded_ticket(std::span<const std::uint8_t> data, const std::optional<std::string>& tipo);

}  // namespace agent
