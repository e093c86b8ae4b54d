// Whether a printer's name suggests a thermal receipt printer: a small matcher of the hint's
// alternatives, written as in a regular expression, over the name's Unicode text.
#include "agent/print/printers.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/text.h"

namespace agent {

namespace {

// One piece of an alternative: a letter (or digit or hyphen), one of two letters, any run of
// white space, or an optional hyphen.
struct HintToken {
  enum class Kind { literal, either, spaces, optional_hyphen } kind;
  char32_t a = 0;
  char32_t b = 0;
};

std::vector<HintToken> parse_hint(std::u32string_view alt) {
  std::vector<HintToken> out;
  for (std::size_t i = 0; i < alt.size(); ++i) {
    if (alt.substr(i, 3) == U"\\s*") {
      out.push_back({HintToken::Kind::spaces});
      i += 2;
    } else if (alt[i] == U'[') {
      out.push_back({HintToken::Kind::either, alt[i + 1], alt[i + 2]});
      i += 3;
    } else if (alt.substr(i, 2) == U"-?") {
      out.push_back({HintToken::Kind::optional_hyphen});
      i += 1;
    } else {
      out.push_back({HintToken::Kind::literal, alt[i]});
    }
  }
  return out;
}

// The alternatives of the hint, written as in a regular expression: \s* any run of white space,
// [ée] either letter, -? an optional hyphen.
const std::vector<std::vector<HintToken>>& thermal_alternatives() {
  static const std::vector<std::vector<HintToken>> alts = [] {
    std::vector<std::vector<HintToken>> out;
    for (std::u32string_view alt :
         {U"pos",         U"thermal",  U"t[ée]rmic", U"ticket",   U"tiquet",      U"receipt", U"recibo",
          U"epson\\s*tm", U"xprinter", U"xp-",       U"bixolon",  U"star\\s*tsp", U"citizen", U"rongta",
          U"gprinter",    U"sunmi",    U"58\\s*mm",  U"80\\s*mm", U"pos-?58",     U"pos-?80"}) {
      out.push_back(parse_hint(alt));
    }
    return out;
  }();
  return alts;
}

bool match_at(const std::vector<HintToken>& pat, std::size_t p, std::u32string_view text, std::size_t t) {
  if (p == pat.size()) return true;
  const HintToken& tok = pat[p];
  switch (tok.kind) {
    case HintToken::Kind::literal:
      return t < text.size() && text[t] == tok.a && match_at(pat, p + 1, text, t + 1);
    case HintToken::Kind::either:
      return t < text.size() && (text[t] == tok.a || text[t] == tok.b) && match_at(pat, p + 1, text, t + 1);
    case HintToken::Kind::optional_hyphen:
      return (t < text.size() && text[t] == U'-' && match_at(pat, p + 1, text, t + 1)) ||
             match_at(pat, p + 1, text, t);
    case HintToken::Kind::spaces: {
      std::size_t end = t;
      while (end < text.size() && is_unicode_space(text[end])) ++end;
      for (std::size_t k = end + 1; k-- > t;) {
        if (match_at(pat, p + 1, text, k)) return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

bool _thermal_hint(std::string_view name) {
  std::u32string text = to_u32(to_lower(name));
  // Long s folds to s under Unicode case folding, which lower-casing alone misses.
  std::replace(text.begin(), text.end(), U'\u017F', U's');
  for (const auto& alt : thermal_alternatives()) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (match_at(alt, 0, text, at)) return true;
    }
  }
  return false;
}

}  // namespace agent
