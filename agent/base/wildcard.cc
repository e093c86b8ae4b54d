#include "agent/base/wildcard.h"

#include <string>
#include <vector>

namespace agent {

namespace {

// fnmatch-style wildcards over code points: "*", "?", bracket sets with ranges and "[!"; every
// other character, the backslash included, is literal.
enum class TokenKind { literal, any, star, set };

struct CharRange {
  char32_t lo;
  char32_t hi;
};

struct Token {
  TokenKind kind = TokenKind::literal;
  char32_t ch = 0;
  bool negated = false;
  bool match_all = false;          // "[!" whose set came out empty: any one character
  std::vector<CharRange> ranges;   // single characters are ranges of one
};

bool accepts(const Token& t, char32_t c) {
  switch (t.kind) {
    case TokenKind::literal: return c == t.ch;
    case TokenKind::any: return true;
    case TokenKind::star: return false;
    case TokenKind::set: {
      if (t.match_all) return true;
      bool inside = false;
      for (const CharRange& r : t.ranges) inside = inside || (c >= r.lo && c <= r.hi);
      return inside != t.negated;
    }
  }
  return false;
}

// The set between the brackets. Hyphens between two members make a range; a hyphen first (after
// any "!") or last is a member; a reversed range drops out together with its two ends.
Token bracket_set(std::u32string_view body) {
  Token t;
  t.kind = TokenKind::set;
  t.negated = !body.empty() && body[0] == U'!';

  // Split at the range hyphens into chunks of members; a range runs from the last member of one
  // chunk to the first of the next. The search for the next hyphen starts past the range's end.
  std::vector<std::u32string> chunks;
  std::size_t start = 0;
  std::size_t k = t.negated ? 2 : 1;
  while (k < body.size()) {
    const std::size_t dash = body.find(U'-', k);
    if (dash == std::u32string_view::npos) break;
    chunks.emplace_back(body.substr(start, dash - start));
    start = dash + 1;
    k = dash + 3;
  }
  const std::u32string_view rest = body.substr(start);
  if (!rest.empty() || chunks.empty()) {
    chunks.emplace_back(rest);
  } else {
    chunks.back() += U'-';  // a hyphen just before "]" is a member
  }
  for (std::size_t m = chunks.size() - 1; m > 0; --m) {
    std::u32string& left = chunks[m - 1];
    const std::u32string& right = chunks[m];
    if (!left.empty() && !right.empty() && left.back() > right.front()) {
      left = left.substr(0, left.size() - 1) + right.substr(1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(m));
    }
  }

  struct Atom {
    char32_t ch;
    bool range_dash;
  };
  std::vector<Atom> atoms;
  for (std::size_t m = 0; m < chunks.size(); ++m) {
    if (m > 0) atoms.push_back({U'-', true});
    for (char32_t ch : chunks[m]) atoms.push_back({ch, false});
  }
  std::size_t a = t.negated ? 1 : 0;
  if (a >= atoms.size()) {
    // "[!" with nothing left matches any character; an empty set matches none.
    t.match_all = t.negated;
    t.negated = false;
    return t;
  }
  while (a < atoms.size()) {
    const char32_t lo = atoms[a].ch;
    if (!atoms[a].range_dash && a + 2 < atoms.size() && atoms[a + 1].range_dash && !atoms[a + 2].range_dash) {
      const char32_t hi = atoms[a + 2].ch;
      if (lo <= hi) t.ranges.push_back({lo, hi});
      a += 3;
    } else {
      t.ranges.push_back({lo, lo});
      ++a;
    }
  }
  return t;
}

std::vector<Token> compile_pattern(std::u32string_view pat) {
  std::vector<Token> tokens;
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    Token t;
    if (c == U'*') {
      if (!tokens.empty() && tokens.back().kind == TokenKind::star) continue;
      t.kind = TokenKind::star;
    } else if (c == U'?') {
      t.kind = TokenKind::any;
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;  // a "]" right after "[" or "[!" is a member
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        t.ch = U'[';  // never closed: an ordinary character
      } else {
        t = bracket_set(pat.substr(i, j - i));
        i = j + 1;
      }
    } else {
      t.ch = c;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Whole-text match. Every token but "*" takes exactly one character, so going back to the last
// "*" and letting it take one more character is enough.
bool match_tokens(const std::vector<Token>& tokens, std::u32string_view text) {
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t p = 0, s = 0, star = NONE, mark = 0;
  while (s < text.size()) {
    if (p < tokens.size() && tokens[p].kind != TokenKind::star && accepts(tokens[p], text[s])) {
      ++p;
      ++s;
    } else if (p < tokens.size() && tokens[p].kind == TokenKind::star) {
      star = p++;
      mark = s;
    } else if (star != NONE) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == TokenKind::star) ++p;
  return p == tokens.size();
}

}  // namespace

bool wildcard_match(std::u32string_view pattern, std::u32string_view text) {
  return match_tokens(compile_pattern(pattern), text);
}

}  // namespace agent
