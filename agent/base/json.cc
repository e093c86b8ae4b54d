#include "agent/base/json.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "agent/base/text.h"

namespace agent {

namespace {

void write_spaced(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        write_spaced(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        write_spaced(out, item);
      }
      out += '}';
      break;
    }
    default:
      // Scalars in the library's own notation; with ensure_ascii off, non-ASCII text stays as is.
      // Ill-formed UTF-8 in a text is replaced rather than thrown at the writer's caller.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_spaced(const Json& value) {
  std::string out;
  write_spaced(out, value);
  return out;
}

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

namespace {

// The character that starts at `at`, for a message: quoted, or U+hhhh when it can't be shown.
std::string shown_char(std::string_view text, std::size_t at) {
  const Utf8Step step = utf8_step(text, at);
  if (step.valid && step.code >= 0x20 && step.code != 0x7F && !(step.code >= 0x80 && step.code < 0xA0)) {
    return quote_literal(text.substr(at, step.length));
  }
  const unsigned code = step.valid ? static_cast<unsigned>(step.code) : static_cast<unsigned char>(text[at]);
  char out[16];
  std::snprintf(out, sizeof out, step.valid ? "U+%04X" : "el byte 0x%02X", code);
  return out;
}

// Where the token that ends at `last` (its last byte) begins: the reader reports the end of a
// text, number or word, the user looks for its start.
std::size_t token_start(std::string_view text, std::size_t last, std::string_view token) {
  std::size_t at = last;
  if (token == "string literal") {
    while (at > 0) {
      --at;
      if (text[at] != '"') continue;
      std::size_t slashes = 0;
      while (slashes < at && text[at - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return at;
    }
    return last;
  }
  const std::string_view part = token == "number literal" ? "0123456789+-.eE" : "abcdefghijklmnopqrstuvwxyz";
  if (token.ends_with(" literal")) {
    while (at > 0 && part.find(text[at - 1]) != std::string_view::npos) --at;
  }
  return at;
}

// The reader's name of an unexpected token, as the user reads it.
std::string unexpected_token(std::string_view text, std::size_t at, std::string_view token) {
  if (at >= text.size() || token == "end of input") return "fin inesperado";
  if (token == "string literal") return "texto inesperado";
  if (token == "number literal") return "número inesperado";
  if (token == "true literal" || token == "false literal" || token == "null literal") {
    return "valor inesperado '" + std::string(token.substr(0, token.find(' '))) + "'";
  }
  return "carácter inesperado " + shown_char(text, at);
}

// One of the reader's own faults inside a token.
std::string token_fault(std::string_view text, std::size_t at, std::string_view fault) {
  const bool at_end = at >= text.size();
  struct Known {
    std::string_view reader;
    const char* user;
  };
  static constexpr std::array<Known, 9> KNOWN = {{
      {"invalid string: missing closing quote", "fin inesperado dentro de un texto (falta la comilla de cierre)"},
      {"invalid string: '\\u' must be followed by 4 hex digits", "\\u debe ir seguido de cuatro dígitos hexadecimales"},
      {"invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
       "\\u de un sustituto alto (D800 a DBFF) sin el sustituto bajo (DC00 a DFFF) que debe seguirlo"},
      {"invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
       "\\u de un sustituto bajo (DC00 a DFFF) sin el sustituto alto (D800 a DBFF) que debe precederlo"},
      {"invalid string: ill-formed UTF-8 byte", "UTF-8 no válido"},
      {"invalid number; expected digit after '-'", "número incompleto: falta una cifra después de '-'"},
      {"invalid number; expected digit after '.'", "número incompleto: falta una cifra después de '.'"},
      {"invalid number; expected digit after exponent sign", "número incompleto: falta una cifra en el exponente"},
      {"invalid number; expected '+', '-', or digit after exponent", "número incompleto: falta una cifra en el exponente"},
  }};
  for (const Known& k : KNOWN) {
    if (fault == k.reader) return k.user;
  }
  if (fault.starts_with("invalid string: control character ")) {
    return "carácter de control " + std::string(fault.substr(34, 6)) + " sin escapar dentro de un texto";
  }
  if (fault == "invalid string: forbidden character after backslash") {
    return at_end ? "fin inesperado dentro de un texto" : "secuencia de escape no válida: \\ seguida de " + shown_char(text, at);
  }
  if (at_end) return "fin inesperado";
  if (fault == "invalid literal") return "carácter inesperado " + shown_char(text, at);
  return "error de sintaxis";
}

// What the reader was waiting for, in the context it names.
std::optional<std::string> expectation(std::string_view expected, std::string_view context) {
  if (expected == "string literal") {
    return std::string(context == "object key" ? "se esperaba el nombre de un campo entre comillas" : "se esperaba un texto");
  }
  if (expected == "':'") return std::string("se esperaba ':' después del nombre del campo");
  if (expected == "']'") return std::string("se esperaba ',' o ']'");
  if (expected == "'}'") return std::string("se esperaba ',' o '}'");
  if (expected == "'[', '{', or a literal") return std::string("se esperaba un valor");
  if (expected == "end of input") return std::string("se esperaba el final del texto");
  return std::nullopt;
}

constexpr std::array<std::string_view, 6> EXPECTED_NAMES = {"string literal", "':'", "']'", "'}'",
                                                            "'[', '{', or a literal", "end of input"};

}  // namespace

std::string text_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t at = 0; at < offset;) {
    if (text[at] == '\n') {
      ++line;
      column = 1;
      ++at;
    } else {
      at += utf8_step(text, at).length;
      ++column;
    }
  }
  return "línea " + std::to_string(line) + ", columna " + std::to_string(column);
}

std::string json_fault(std::string_view text, const Json::exception& e) {
  const std::string what = e.what();
  const auto* parse = dynamic_cast<const Json::parse_error*>(&e);
  if (parse == nullptr) {
    // A number beyond the range of a double (1e400): the reader names the number, not its place.
    const std::size_t open = what.find("number overflow parsing '");
    if (open != std::string::npos && what.ends_with("'")) {
      const std::string number = what.substr(open + 25, what.size() - open - 26);
      const std::size_t at = text.find(number);
      const std::string fault = "número fuera de rango " + number;
      return at == std::string_view::npos ? fault : text_position(text, at) + ": " + fault;
    }
    return "error de sintaxis";
  }
  // "... syntax error while parsing <context> - <detail>", where the detail is "unexpected
  // <token>" or one of the reader's faults with "; last read: '...'", either followed by
  // "; expected <token>".
  std::string_view detail = what;
  std::string_view context;
  if (const std::size_t dash = detail.find(" - "); dash != std::string_view::npos) {
    const std::string_view head = detail.substr(0, dash);
    if (const std::size_t p = head.find("while parsing "); p != std::string_view::npos) context = head.substr(p + 14);
    detail.remove_prefix(dash + 3);
  }
  std::optional<std::string> wanted;
  for (std::string_view name : EXPECTED_NAMES) {
    const std::string suffix = "; expected " + std::string(name);
    if (detail.ends_with(suffix)) {
      wanted = expectation(name, context);
      detail.remove_suffix(suffix.size());
      break;
    }
  }
  // The byte the reader stopped at (it counts from 1; one past the end at the end of the text).
  std::size_t at = parse->byte > 0 ? static_cast<std::size_t>(parse->byte - 1) : 0;
  std::string fault;
  if (detail.starts_with("unexpected ")) {
    const std::string_view token = detail.substr(11);
    if (at < text.size()) at = token_start(text, at, token);
    fault = unexpected_token(text, at, token);
  } else {
    fault = token_fault(text, at, detail.substr(0, detail.find("; last read: ")));
  }
  if (wanted) fault += "; " + *wanted;
  return text_position(text, at) + ": " + fault;
}

}  // namespace agent
