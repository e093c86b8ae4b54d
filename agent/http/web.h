#pragma once
// The configuration page served at "/", built from page.html at build time.

#include <string_view>

namespace agent {

extern const std::string_view INDEX_HTML;

}  // namespace agent
