#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/text.h"
#include "tests/render_fixtures.h"

namespace agent {
namespace {

using render_fixtures::bytes_of;

TEST(Text, IsUnicodeSpace) {
  struct Case {
    char32_t c;
    bool space;
  };
  const Case cases[] = {
      {U' ', true},     {U'\t', true},    {U'\n', true},    {U'\v', true},    {U'\f', true},
      {U'\r', true},    {0x1C, true},     {0x1F, true},     {0x85, true},     {0xA0, true},
      {0x1680, true},   {0x2000, true},   {0x200A, true},   {0x2028, true},   {0x2029, true},
      {0x202F, true},   {0x205F, true},   {0x3000, true},   {U'a', false},    {0x00, false},
      {0x1B, false},    {0x200B, false},  {0x180E, false},  {0xFEFF, false},  {0x2060, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(c.space, is_unicode_space(c.c));
  }
}

TEST(Text, TrimRemovesUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  POS-80  ", "POS-80"},
      {"\t\r\nx\r\n", "x"},
      {"\u3000\u00a0Impresora caja\u2003", "Impresora caja"},
      {"\x1c\x1f" "a b\u0085", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"", ""},
      {" \u2028 \u3000 ", ""},
      {"a  b", "a  b"},
      {" \xff ", "\xff"},  // an ill-formed byte is kept, not taken for space
      {"\xc2 ", "\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, trim(c.in));
  }
}

TEST(Text, ToLowerFollowsUnicode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"HTTP://LOCALHOST:9876", "http://localhost:9876"},
      {"ÉSTA ÑANDÚ", "ésta ñandú"},
      {"ΣΑΣ", "σασ"},
      {"ПРИВЕТ", "привет"},
      {"\U00010400", "\U00010428"},  // Deseret: four-byte letters have case too
      {"Straße", "straße"},
      {"ya minúsculas 123 !?", "ya minúsculas 123 !?"},
      {"A\xff" "B", "a\xff" "b"},  // ill-formed bytes pass through
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, to_lower(c.in));
  }
}

TEST(Text, ParseWholeNumber) {
  constexpr long long MAX = std::numeric_limits<long long>::max();
  constexpr long long MIN = std::numeric_limits<long long>::min();
  struct Case {
    std::string in;
    std::optional<long long> out;
  };
  const Case cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"\u3000 5\r\n", 5},
      {"9223372036854775807", MAX},
      {"-9223372036854775808", MIN},
      {"9223372036854775808", MAX},
      {"99999999999999999999999", MAX},
      {"-99999999999999999999999", MIN},
      {"3.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"- 3", std::nullopt},
      {"+-3", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
      {"\u0663", std::nullopt},  // ARABIC-INDIC DIGIT THREE: only ASCII digits count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, parse_whole_number(c.in));
  }
}

TEST(Text, IsValidUtf8ReportsFirstBadByte) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t where;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain ascii", true, 0},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, 0},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true, 0},                      // U+10FFFF
      {"ab\xff", false, 2},
      {"\xc0\xaf", false, 0},                   // overlong "/"
      {"x\xe0\x80\x80", false, 1},              // overlong three-byte
      {"\xed\xa0\x80", false, 0},               // surrogate U+D800
      {"\xf4\x90\x80\x80", false, 0},           // above U+10FFFF
      {"ok\xe2\x82", false, 2},                 // cut short at the end
      {"\xc3\xa9\x80", false, 2},               // stray continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::size_t where = 12345;
    EXPECT_EQ(c.valid, is_valid_utf8(c.in, &where));
    if (!c.valid) {
      EXPECT_EQ(c.where, where);
    }
  }
}

TEST(Text, Utf8WithReplacementUsesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  const Case cases[] = {
      {"sin cambios: ñandú €", "sin cambios: ñandú €"},
      // The example of the Unicode standard (table 3-8).
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xed\xa0\x80x", R + R + R + "x"},  // a surrogate is three bad bytes
      {"\xc0\x80", R + R},
      {"\xf0\x9f\x98", R},  // a truncated sequence is one
      {"\xf4\x90\x80\x80", R + R + R + R},
      {"\xff\xfe", R + R},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(c.out, utf8_with_replacement(bytes_of(c.in)));
  }
}

TEST(Text, CodePointConversions) {
  EXPECT_EQ(U"a\u00e9\u20ac\U0001f600", to_u32("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_EQ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", to_utf8(U"a\u00e9\u20ac\U0001f600"));
  EXPECT_EQ(U"a\ufffd" U"b", to_u32("a\xff" "b"));
  const std::u32string not_scalar = {0xD800, 0x110000};
  EXPECT_EQ("\xef\xbf\xbd\xef\xbf\xbd", to_utf8(not_scalar));
}

TEST(Text, QuoteLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"a\"b", "'a\"b'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},
      {"\u200b\u2028\u2029\u202e\u2060\ufeff", "'\\u200b\\u2028\\u2029\\u202e\\u2060\\ufeff'"},
      {"\u3000\u1680", "'\\u3000\\u1680'"},
      {"\ue000\U0010ffff", "'\\ue000\\U0010ffff'"},
      {"\ufdd0\uffff", "'\\ufdd0\\uffff'"},
      {"\u0378", "'\\u0378'"},  // unassigned
      {"\U000e0001", "'\\U000e0001'"},
      {"ñandú 😀 €", "'ñandú 😀 €'"},
      {"POS 80", "'POS 80'"},
      {"x\xffy", "'x\xef\xbf\xbdy'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(c.out, quote_literal(c.in));
  }
}

TEST(Text, RoundHalfEven) {
  struct Case {
    double in;
    long long out;
  };
  const Case cases[] = {
      {0.5, 0},   {1.5, 2},   {2.5, 2},    {3.5, 4},   {-0.5, 0},  {-1.5, -2}, {-2.5, -2},
      {2.4, 2},   {2.6, 3},   {-2.6, -3},  {0.0, 0},   {7.0, 7},   {1e300, std::numeric_limits<long long>::max()},
      {-1e300, std::numeric_limits<long long>::min()}, {0.49999999999999994, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, round_half_even(c.in));
  }
  EXPECT_EQ(0, round_half_even(std::nan("")));
}

}  // namespace
}  // namespace agent
