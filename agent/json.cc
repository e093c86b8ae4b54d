#include "agent/json.h"

namespace agent {

namespace {

void _write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        _write(out, item);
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
        _write(out, item);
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
  _write(out, value);
  return out;
}

}  // namespace agent
