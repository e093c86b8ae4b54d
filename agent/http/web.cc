#include "agent/http/web.h"

#include <cstddef>

namespace agent {

extern const unsigned char PAGE_HTML[];
extern const std::size_t PAGE_HTML_SIZE;

const std::string_view INDEX_HTML(reinterpret_cast<const char*>(PAGE_HTML), PAGE_HTML_SIZE);

}  // namespace agent
