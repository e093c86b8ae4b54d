#include "agent/render/payload.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <QChar>

#include "agent/base/text.h"

namespace agent {

namespace {

const char* const MSG_EMPTY_FIELD = "El campo 'archivo' está vacío";
const char* const MSG_EMPTY_DATA = "El archivo decodificado está vacío";

[[noreturn]] void bad_base64(const std::string& detail) {
  throw PayloadError("El campo 'archivo' no es base64 válido: " + detail);
}

// Letters and digits of any script, "_", "/", "+", "." and "-".
bool is_media_type_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '/' || c == '+' || c == '.' || c == '-';
  }
  return QChar::isLetterOrNumber(c);
}

// Matches `lower` (ASCII, lower case) at `at` ignoring case as Unicode does: besides the ASCII
// upper-case letters, U+017F LATIN SMALL LETTER LONG S folds to "s". Returns the bytes matched.
std::optional<std::size_t> match_ignoring_case(std::string_view text, std::size_t at,
                                                std::string_view lower) {
  std::size_t pos = at;
  for (char want : lower) {
    if (pos >= text.size()) return std::nullopt;
    const Utf8Step cp = utf8_step(text, pos);
    if (!cp.valid) return std::nullopt;
    char32_t c = cp.code;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x017F) c = 's';
    if (c != static_cast<char32_t>(want)) return std::nullopt;
    pos += cp.length;
  }
  return pos - at;
}

struct DataUrlPrefix {
  std::size_t length = 0;  // bytes of the whole prefix, ";base64," included
  std::string media_type;  // as written
};

// "data:", one or more media-type characters, ";base64,"; anything else is no prefix.
std::optional<DataUrlPrefix> data_url_prefix(std::string_view text) {
  const auto head = match_ignoring_case(text, 0, "data:");
  if (!head) return std::nullopt;
  std::size_t pos = *head;
  const std::size_t media_start = pos;
  while (pos < text.size()) {
    const Utf8Step cp = utf8_step(text, pos);
    if (!cp.valid || !is_media_type_char(cp.code)) break;
    pos += cp.length;
  }
  if (pos == media_start) return std::nullopt;
  const auto tail = match_ignoring_case(text, pos, ";base64,");
  if (!tail) return std::nullopt;
  return DataUrlPrefix{pos + *tail, std::string(text.substr(media_start, pos - media_start))};
}

// Values of the base64 alphabet (RFC 4648, section 4), and markers for the other bytes.
constexpr std::uint8_t B64_PAD = 64;
constexpr std::uint8_t B64_SPACE = 65;     // ASCII white space, dropped
constexpr std::uint8_t B64_NON_ASCII = 66; // start of a multi-byte character
constexpr std::uint8_t B64_INVALID = 67;

constexpr std::array<std::uint8_t, 256> base64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = B64_INVALID;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = B64_PAD;
  // \t \n \v \f \r, the information separators U+001C..U+001F and the space.
  for (int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}) t[c] = B64_SPACE;
  for (int c = 0x80; c < 0x100; ++c) t[c] = B64_NON_ASCII;
  return t;
}

constexpr std::array<std::uint8_t, 256> BASE64 = base64_table();

// Strict RFC 4648 decoding of `text` with every Unicode white space character removed first.
// One or two "=" after a complete group of four (as in "YWJj=") are refused.
std::vector<std::uint8_t> decode_base64_strict(std::string_view text) {
  // Written through a pointer into a buffer of the largest possible size, cut to size at the end.
  std::vector<std::uint8_t> buffer(text.size() / 4 * 3 + 3);
  std::uint8_t* out = buffer.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::uint32_t acc = 0;
  int in_group = 0;  // data characters of the current group of four
  int pad = 0;
  std::size_t i = 0;
  while (i < size) {
    // Whole groups of four data characters, the common case.
    if (in_group == 0 && pad == 0) {
      while (i + 4 <= size) {
        const std::uint32_t a = BASE64[p[i]], b = BASE64[p[i + 1]], c = BASE64[p[i + 2]],
                            d = BASE64[p[i + 3]];
        if ((a | b | c | d) >= 64) break;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
        out += 3;
        i += 4;
      }
      if (i >= size) break;
    }
    const std::uint8_t v = BASE64[p[i]];
    if (v < 64) {
      if (pad > 0) bad_base64("hay datos después del relleno '='");
      acc = acc << 6 | v;
      if (++in_group == 4) {
        out[0] = static_cast<std::uint8_t>(acc >> 16);
        out[1] = static_cast<std::uint8_t>(acc >> 8);
        out[2] = static_cast<std::uint8_t>(acc);
        out += 3;
        acc = 0;
        in_group = 0;
      }
      ++i;
    } else if (v == B64_PAD) {
      ++pad;
      ++i;
    } else if (v == B64_SPACE) {
      ++i;
    } else if (v == B64_NON_ASCII) {
      const Utf8Step cp = utf8_step(text, i);
      if (!cp.valid) bad_base64("contiene bytes que no son UTF-8");
      if (!is_unicode_space(cp.code)) {
        bad_base64("carácter no permitido " + quote_literal(text.substr(i, cp.length)));
      }
      i += cp.length;
    } else {
      bad_base64("carácter no permitido " + quote_literal(text.substr(i, 1)));
    }
  }
  if (pad > 2) bad_base64("más de dos '=' de relleno");
  switch (in_group) {
    case 0:
      if (pad > 0) bad_base64("relleno '=' sobrante");
      break;
    case 1:
      bad_base64("longitud incorrecta (grupo final incompleto)");
    case 2:
      if (pad != 2) bad_base64(pad == 0 ? "falta el relleno '='" : "relleno '=' incorrecto");
      *out++ = static_cast<std::uint8_t>(acc >> 4);
      break;
    case 3:
      if (pad != 1) bad_base64(pad == 0 ? "falta el relleno '='" : "relleno '=' incorrecto");
      *out++ = static_cast<std::uint8_t>(acc >> 10);
      *out++ = static_cast<std::uint8_t>(acc >> 2);
      break;
  }
  buffer.resize(static_cast<std::size_t>(out - buffer.data()));
  return buffer;
}

// Offset of the first character that is not Unicode white space (text.size() when there is none).
// Ill-formed bytes are never white space.
std::size_t skip_leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Step cp = utf8_step(text, at);
    if (!cp.valid || !is_unicode_space(cp.code)) break;
    at += cp.length;
  }
  return at;
}

bool starts_with_bytes(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> sig) {
  return data.size() >= sig.size() && std::equal(sig.begin(), sig.end(), data.begin());
}

}  // namespace

DecodedPayload decode_base64(const Json& archivo) {
  if (!archivo.is_string()) throw PayloadError(MSG_EMPTY_FIELD);
  // Trimming and then removing all white space from the payload comes to the same as skipping
  // the leading white space here (the data-URL prefix must come first) and every other white
  // space character in the decoder; that saves a copy and a pass over a payload of megabytes.
  std::string_view text = archivo.get_ref<const std::string&>();
  text.remove_prefix(skip_leading_space(text));
  if (text.empty()) throw PayloadError(MSG_EMPTY_FIELD);

  DecodedPayload result;
  if (const auto prefix = data_url_prefix(text)) {
    result.tipo = to_lower(prefix->media_type);
    text.remove_prefix(prefix->length);
  }
  result.data = decode_base64_strict(text);
  if (result.data.empty()) throw PayloadError(MSG_EMPTY_DATA);
  return result;
}

namespace {

// The kind that the content's first bytes say, whatever its declared type.
std::optional<ContentKind> signature_kind(std::span<const std::uint8_t> data) {
  if (starts_with_bytes(data, {0x25, 0x50, 0x44, 0x46, 0x2D})) return ContentKind::pdf;  // "%PDF-"
  if (starts_with_bytes(data, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) ||  // PNG
      starts_with_bytes(data, {0xFF, 0xD8, 0xFF}) ||                                // JPEG
      starts_with_bytes(data, {0x42, 0x4D})) {                                      // "BM": BMP
    return ContentKind::image;
  }
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(ContentKind kind) {
  switch (kind) {
    case ContentKind::pdf: return "pdf";
    case ContentKind::image: return "image";
    case ContentKind::text: return "text";
  }
  return "?";
}

ContentKind detect_kind(std::span<const std::uint8_t> data, const std::optional<std::string>& tipo) {
  const std::string t = tipo ? to_lower(*tipo) : std::string();
  if (std::optional<ContentKind> kind = signature_kind(data)) return *kind;
  if (t.find("pdf") != std::string::npos) return ContentKind::pdf;
  if (t.starts_with("image/")) return ContentKind::image;
  if (t.starts_with("text/")) return ContentKind::text;
  throw PayloadError("Tipo de archivo no soportado: " + (t.empty() ? std::string("desconocido") : t));
}

bool is_encoded_ticket(std::span<const std::uint8_t> data, const std::optional<std::string>& tipo) {
  return tipo && to_lower(*tipo) == ESCPOS_TYPE && !signature_kind(data);
}

}  // namespace agent
