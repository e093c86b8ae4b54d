// JSON written with a space after each separator, as the agent's answers and settings file show it,
// with ill-formed text replaced.
#include "agent/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(Json, DumpSpacedSeparatorsAndUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"ok":true,"impresora":"Ñandú","copias":2})", R"({"ok": true, "impresora": "Ñandú", "copias": 2})"},
      {R"({"z":1,"a":2})", R"({"z": 1, "a": 2})"},  // insertion order kept
      {R"([1,2.5,-3,null,false,"x"])", R"([1, 2.5, -3, null, false, "x"])"},
      {R"({"a":[],"b":{},"c":[{"d":[1,{"e":"f"}]}]})", R"({"a": [], "b": {}, "c": [{"d": [1, {"e": "f"}]}]})"},
      {R"("comillas \" barra \\ nueva\nlínea \u0001")", R"("comillas \" barra \\ nueva\nlínea \u0001")"},
      {R"({"€ clave":"😀"})", R"({"€ clave": "😀"})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"1e300", "1e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, dump_spaced(Json::parse(c.in)));
  }
}

TEST(Json, DumpSpacedReplacesIllFormedText) {
  const Json j = {{"k\xff", "a\xff" "b"}};
  EXPECT_EQ("{\"k\xef\xbf\xbd\": \"a\xef\xbf\xbd" "b\"}", dump_spaced(j));
}

}  // namespace
}  // namespace agent
