#pragma once
// Shell-style wildcards over code points, as origin patterns use them: "*" any run of characters
// (across ".", ":" and "/"), "?" one character, bracket sets with ranges and "[!" for the
// complement; a "[" without its "]" and every other character, the backslash included, stand for
// themselves. Case-sensitive, and the pattern must cover the whole text.

#include <string_view>

namespace agent {

bool wildcard_match(std::u32string_view pattern, std::u32string_view text);

}  // namespace agent
