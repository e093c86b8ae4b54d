#include "agent/json.h"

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

}  // namespace agent
