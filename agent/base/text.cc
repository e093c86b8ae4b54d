#include "agent/base/text.h"

#include <cstring>

#include <cmath>
#include <limits>

#include <QChar>

namespace agent {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

}  // namespace

Utf8Step utf8_step(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  // Table 3-7 of the Unicode standard: the well-formed byte sequences.
  std::size_t need = 0;
  unsigned char second_lo = 0x80, second_hi = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xED) second_hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= bytes.size()) return {REPLACEMENT, i, false};
    const unsigned char b = byte(at + i);
    const unsigned char lo = i == 1 ? second_lo : 0x80;
    const unsigned char hi = i == 1 ? second_hi : 0xBF;
    if (b < lo || b > hi) return {REPLACEMENT, i, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1, true};
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode's own tables (Qt's copy, the same on every system): simple case mapping.
char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c > 0x10FFFF) return c;
  return QChar::toLower(c);
}

// Printable in a quoted literal: every character but the controls, format characters,
// surrogates, private-use and unassigned code points, and the separators other than the space.
bool printable(char32_t c) {
  if (c == U' ') return true;
  if (c > 0x10FFFF) return false;
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return false;
    default:
      return true;
  }
}

void append_escape(std::string& out, char kind, char32_t c, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view text) {
  // Walks forward so that ill-formed bytes (never white space) are kept exactly as they are.
  std::size_t start = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step s = utf8_step(text, at);
    if (!(s.valid && is_unicode_space(s.code))) {
      if (start == text.size()) start = at;
      end = at + s.length;
    }
    at += s.length;
  }
  if (start >= end) return {};
  return std::string(text.substr(start, end - start));
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step s = utf8_step(text, at);
    if (s.valid) {
      append_utf8(out, lower_char(s.code));
    } else {
      out.append(text.substr(at, s.length));
    }
    at += s.length;
  }
  return out;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  const std::string t = trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return std::nullopt;
  constexpr long long MAX = std::numeric_limits<long long>::max();
  constexpr long long MIN = std::numeric_limits<long long>::min();
  long long value = 0;  // accumulated with the sign, so that MIN itself is reachable
  bool saturated = false;
  for (; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    if (saturated) continue;
    const int digit = ch - '0';
    if (negative) {
      if (value < (MIN + digit) / 10) {
        value = MIN;
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    } else {
      if (value > (MAX - digit) / 10) {
        value = MAX;
        saturated = true;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  return value;
}

bool is_valid_utf8(std::string_view bytes, std::size_t* where) {
  for (std::size_t at = 0; at < bytes.size();) {
    // Plain ASCII, eight bytes at a time: no byte with its high bit set.
    std::uint64_t word = 0;
    if (at + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const Utf8Step s = utf8_step(bytes, at);
    if (!s.valid) {
      if (where != nullptr) *where = at;
      return false;
    }
    at += s.length;
  }
  return true;
}

std::string utf8_with_replacement(std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < view.size();) {
    const Utf8Step s = utf8_step(view, at);
    if (s.valid) {
      out.append(view.substr(at, s.length));
    } else {
      append_utf8(out, REPLACEMENT);
    }
    at += s.length;
  }
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const Utf8Step s = utf8_step(utf8, at);
    out += s.valid ? s.code : REPLACEMENT;
    at += s.length;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string quote_literal(std::string_view utf8) {
  const std::u32string text = to_u32(utf8);
  const bool has_single = text.find(U'\'') != std::u32string::npos;
  const bool has_double = text.find(U'"') != std::u32string::npos;
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';

  std::string out;
  out.reserve(utf8.size() + 2);
  out += static_cast<char>(quote);
  for (char32_t c : text) {
    if (c == quote || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (printable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      append_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_escape(out, 'u', c, 4);
    } else {
      append_escape(out, 'U', c, 8);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

long long round_half_even(double value) {
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= LIMIT) return std::numeric_limits<long long>::max();
  if (value < -LIMIT) return std::numeric_limits<long long>::min();
  const double floor = std::floor(value);
  const double diff = value - floor;
  double result = floor;
  if (diff > 0.5) {
    result = floor + 1;
  } else if (diff == 0.5) {
    result = std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
  }
  if (result >= LIMIT) return std::numeric_limits<long long>::max();
  return static_cast<long long>(result);
}

}  // namespace agent
