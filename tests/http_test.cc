// HTTP framing as pure functions of bytes: where the header block ends, the request line and
// fields, the Content-Length rules, the JSON body, route paths, and whole answers.
#include "agent/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/render/render.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using State = HeadFraming::State;

TEST(Http, FramingFindsTheBlankLineThatEndsTheHead) {
  const std::string big(MAX_HEADER_BYTES, 'a');
  struct Case {
    std::string name, received;
    State state;
    std::size_t skipped, end;
  } cases[] = {
      {"nothing yet", "", State::incomplete, 0, 0},
      {"request line only", "GET / HTTP/1.1\r\n", State::incomplete, 0, 0},
      {"CR LF CR LF", "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", State::complete, 0, 27},
      {"bare LF LF", "GET / HTTP/1.0\n\nrest", State::complete, 0, 16},
      {"LF then CR LF", "GET / HTTP/1.0\n\r\n", State::complete, 0, 17},
      {"empty lines before the request line are skipped", "\r\n\n\r\nGET / HTTP/1.0\r\n\r\n",
       State::complete, 5, 23},
      {"a lone CR is no line end", "GET / HTTP/1.0\r\r\r", State::incomplete, 0, 0},
      {"request line over the limit", big + "x", State::line_too_long, 0, 0},
      {"block over the limit", "GET / HTTP/1.0\r\nX: " + big, State::block_too_large, 0, 0},
      {"block ending past the limit", "GET / HTTP/1.0\r\nX: " + big + "\r\n\r\n", State::block_too_large, 0, 0},
      {"block ending exactly at the limit",
       "GET / HTTP/1.0\r\nX: " + std::string(MAX_HEADER_BYTES - 23, 'a') + "\r\n\r\n", State::complete, 0,
       MAX_HEADER_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadFraming f = frame_head(c.received);
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.skipped, c.skipped);
    if (c.state == State::complete) {
      EXPECT_EQ(f.end, c.end);
    }
  }
}

TEST(Http, FramingByteByByteGivesTheSameEnd) {
  // A client that sends one byte at a time: each call goes on from where the last one looked.
  const std::string request = "\r\nPOST /imprimir HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}";
  std::string buf;
  std::size_t scanned = 0;
  std::optional<std::size_t> end;
  for (char c : request) {
    buf += c;
    const HeadFraming f = frame_head(buf, scanned);
    buf.erase(0, f.skipped);
    scanned = f.scanned;
    if (f.state == State::complete) {
      end = f.end - f.skipped;
      break;
    }
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(buf.substr(0, *end), request.substr(2, request.size() - 4));
}

TEST(Http, HeadParsing) {
  const auto parsed = parse_head(
      "POST /imprimir?x=1 HTTP/1.1\r\nHost:  localhost:9876 \r\nORIGIN: https://a.example\r\n"
      "Content-Length:  12 \r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\nX-Folded: a\r\n b\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed));
  const RequestHead& head = std::get<RequestHead>(parsed);
  EXPECT_EQ(head.request_line, "POST /imprimir?x=1 HTTP/1.1");
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/imprimir?x=1");
  EXPECT_EQ(head.content_length, "12");  // the first one; the parser never sees them
  EXPECT_EQ(head.field("host"), "localhost:9876");
  EXPECT_EQ(head.field("Origin"), "https://a.example");
  EXPECT_EQ(head.field("transfer-encoding"), std::nullopt);
  EXPECT_EQ(head.field("Content-Length"), std::nullopt);
  EXPECT_EQ(head.field("Referer"), std::nullopt);

  // Unknown and lower-case methods are parsed, so the agent answers them itself.
  for (const std::string method : {"get", "PUT", "BREW"}) {
    SCOPED_TRACE(method);
    const auto p = parse_head(method + " / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<RequestHead>(p));
    EXPECT_EQ(std::get<RequestHead>(p).method, method);
  }
  for (const std::string bad : {"GET\r\n\r\n", "GET / HTTP/9\r\n\r\n", "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
                                "G(T / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    const auto p = parse_head(bad);
    ASSERT_TRUE(std::holds_alternative<LayerError>(p));
    EXPECT_EQ(std::get<LayerError>(p).status, 400);
    EXPECT_THAT(std::get<LayerError>(p).message, StartsWith("Solicitud mal formada"));
  }
}

TEST(Http, AnswerBytes) {
  using namespace std::chrono;
  const auto now = system_clock::time_point{seconds{784111777}};
  Answer a;
  a.status = 421;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  a.after_length = {{"Cache-Control", "no-store"}};
  a.body = "{\"é\"}";
  EXPECT_EQ(answer_bytes(a, "Agente/1", now),
            "HTTP/1.0 421 Misdirected Request\r\nServer: Agente/1\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: application/json; charset=utf-8\r\nContent-Length: 6\r\nCache-Control: no-store\r\n\r\n"
            "{\"\xC3\xA9\"}");
  EXPECT_EQ(answer_bytes(Answer{204, {}, {}, ""}, "S", now),
            "HTTP/1.0 204 No Content\r\nServer: S\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n");
  for (const auto& [status, reason] : std::vector<std::pair<int, std::string>>{
           {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {414, "URI Too Long"},
           {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
           {502, "Bad Gateway"}}) {
    EXPECT_EQ(status_line(status), "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n");
  }
}

TEST(Http, HeaderTextAndPrintableLines) {
  EXPECT_EQ(header_text("localhost"), "localhost");
  EXPECT_EQ(header_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(header_text("caf\xE9"), "caf\xC3\xA9");  // Latin-1
  EXPECT_EQ(printable("GET /\x01 HTTP/1.0"), "GET /\\x01 HTTP/1.0");
  EXPECT_EQ(printable("GET /\xE9"), "GET /\\xe9");
  EXPECT_EQ(printable("GET /\xC3\xA9"), "GET /\xC3\xA9");
  EXPECT_EQ(first_line("GET / HTTP/1.0\r\nHost: x"), "GET / HTTP/1.0");
  EXPECT_EQ(first_line(std::string(300, 'a')).size(), 200u);
}

TEST(Http, RoutePathKeepsOnlyThePathAsReceived) {
  struct Case {
    std::string target, path;
  } cases[] = {
      {"/estado", "/estado"},
      {"/estado/", "/estado"},
      {"/estado///", "/estado"},
      {"/estado?x=1", "/estado"},
      {"/estado/?x=1#f", "/estado"},
      {"/Estado", "/Estado"},
      {"/estad%6F", "/estad%6F"},
      {"/", "/"},
      {"///", "/"},
      {"/?", "/"},
      {"/a/b/", "/a/b"},
      {"http://localhost:9876/config?x=1", "/config"},
      {"http://localhost:9876", "/"},
      {"HTTP://LOCALHOST:9876/Config/", "/Config"},
      {"//estado", "//estado"},
      {"//evil.example/config", "//evil.example/config"},
      {"/a%zz", "/a%zz"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(route_path(c.target), c.path);
  }
}

TEST(Http, BodyLengthRules) {
  struct Case {
    std::optional<std::string> header;
    long long length;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"0", 0},
      {"42", 42},
      {" 42 ", 42},
      {"+42", 42},
      {"-5", -5},
      {"10485761", 10485761},
      {"99999999999999999999999", 9223372036854775807LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    EXPECT_EQ(body_length(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt), c.length);
  }
  for (std::string bad : {"abc", "4 2", "3.5", "1e3", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(body_length(std::string_view(bad)), std::runtime_error);
    try {
      body_length(std::string_view(bad));
    } catch (const PayloadError&) {
      ADD_FAILURE() << "a Content-Length that is no number is not a payload fault";
    } catch (const std::exception&) {
    }
  }
}

TEST(Http, BodyParsing) {
  EXPECT_EQ(parse_body("[]"), Json::array());
  EXPECT_EQ(parse_body("\"x\""), Json("x"));
  EXPECT_EQ(parse_body("{\"a\": \"é\"}")["a"], "é");
  EXPECT_EQ(parse_body("  {\"a\": 1}  \n")["a"], 1);
  struct Bad {
    std::string name, bytes;
  } bad[] = {
      {"bom", "\xEF\xBB\xBF{}"},
      {"latin-1", "{\"a\": \"\xE9\"}"},
      {"bytes ff fe", "\xFF\xFE{}"},
      {"utf-8 surrogate", "{\"a\": \"\xED\xA0\x80\"}"},
      {"overlong", "{\"a\": \"\xC0\xAF\"}"},
      {"truncated", "{\"a\": "},
      {"trailing garbage", "{} x"},
      {"empty", ""},
      {"deep", std::string(100000, '[') + std::string(100000, ']')},
      {"number beyond double", "{\"copias\": 1e400}"},
      {"negative number beyond double", "[-1e400]"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THAT([&] { parse_body(b.bytes); }, ThrowsMessage<PayloadError>(StartsWith("JSON inválido: ")));
  }
  // Brackets inside strings are no nesting.
  EXPECT_NO_THROW(parse_body("{\"a\": \"" + std::string(5000, '[') + "\"}"));
}

TEST(Http, InvalidJsonSaysWhereAndWhatInSpanish) {
  struct Case {
    std::string name, body, message;
  } cases[] = {
      {"comma before the end of an object", R"({"copias": 3,})",
       "línea 1, columna 14: carácter inesperado '}'; se esperaba el nombre de un campo entre comillas"},
      {"cut short", R"({"copias": 3)", "línea 1, columna 13: fin inesperado; se esperaba ',' o '}'"},
      {"only blanks", "  \n ", "línea 2, columna 2: fin inesperado; se esperaba un valor"},
      {"no colon", R"({"a" "b"})", "línea 1, columna 6: texto inesperado; se esperaba ':' después del nombre del campo"},
      {"no comma in a list", "[1 23]", "línea 1, columna 4: número inesperado; se esperaba ',' o ']'"},
      {"no comma between members", "{\n  \"impresora\": \"POS-80\"\n  \"copias\": 2\n}",
       "línea 3, columna 3: texto inesperado; se esperaba ',' o '}'"},
      {"columns count characters", R"({"ñandú": x})", "línea 1, columna 11: carácter inesperado 'x'"},
      {"broken word", R"({"a": tru})", "línea 1, columna 10: carácter inesperado '}'"},
      {"word after a value", R"({"a": true false})", "línea 1, columna 12: valor inesperado 'false'; se esperaba ',' o '}'"},
      {"text not closed", "\"abc", "línea 1, columna 5: fin inesperado dentro de un texto (falta la comilla de cierre)"},
      {"line feed inside a text", "{\"a\": \"x\ny\"}",
       "línea 1, columna 9: carácter de control U+000A sin escapar dentro de un texto"},
      {"minus without digits", "[-]", "línea 1, columna 3: número incompleto: falta una cifra después de '-'"},
      {"unknown escape", R"("\q")", "línea 1, columna 3: secuencia de escape no válida: \\ seguida de 'q'"},
      {"lone surrogate", R"("\ud800")",
       "línea 1, columna 8: \\u de un sustituto alto (D800 a DBFF) sin el sustituto bajo (DC00 a DFFF) que debe seguirlo"},
      {"comma before the end of a list", "[1,]", "línea 1, columna 4: carácter inesperado ']'; se esperaba un valor"},
      {"control character outside texts", "[\x01]", "línea 1, columna 2: carácter inesperado U+0001"},
      {"something after the value", "{} x", "línea 1, columna 4: carácter inesperado 'x'; se esperaba el final del texto"},
      {"number beyond double", R"({"copias": 1e400})", "línea 1, columna 12: número fuera de rango 1e400"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "línea 1, columna 1: el cuerpo empieza con una marca de orden de bytes (BOM) UTF-8"},
      {"latin-1", "{\"a\":\n \"caf\xE9\"}", "línea 2, columna 6: UTF-8 no válido"},
      {"deep", std::string(600, '['), "línea 1, columna 513: más de 512 niveles de anidamiento"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { parse_body(c.body); }, ThrowsMessage<PayloadError>("JSON inválido: " + c.message));
  }
}

TEST(Http, LongStringsReadTheSameAsEverythingElse) {
  // Long base64-like strings in every place a string can stand, as names too, with escapes, next
  // to a written U+0001: the body's value is the reader's own, whatever the path taken.
  const std::string b64(5000, 'A');
  const std::string other = std::string(3000, 'z') + "+/=09";
  const std::vector<std::string> bodies = {
      "{\"archivo\": \"" + b64 + "\", \"tipo\": \"application/pdf\"}",
      "{\"archivo\":\"" + b64 + "\"}",
      "{\"a\": [\"" + b64 + "\" , \"" + other + "\"\n], \"b\": {\"c\": \"" + other + "\"}}",
      "[\"" + b64 + "\"]",
      "\"" + b64 + "\"",
      "{\"" + b64 + "\": 1, \"x\": \"" + b64 + "\"}",
      "{\"" + b64 + "\" : \"" + other + "\"}",
      "{\"a\": \"" + b64 + "\\n" + b64 + "\"}",
      "{\"a\": \"\\u00010\", \"b\": \"" + b64 + "\"}",
      "{\"a\": \"\\u00015\", \"b\": \"" + b64 + "\", \"c\": \"\\u0001\"}",
      "{\"a\": \"" + b64 + "\", \"a\": \"" + other + "\"}",
      "{\"a\": \"" + b64 + "é\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_EQ(parse_body(body), Json::parse(body));
  }
  // A fault after a long string is reported where it stands in the body that was sent.
  const std::string broken = "{\"archivo\": \"" + b64 + "\" \"tipo\": 1}";
  EXPECT_THAT([&] { parse_body(broken); },
              ThrowsMessage<PayloadError>("JSON inválido: línea 1, columna 5016: texto inesperado; se esperaba ',' o '}'"));
}

TEST(Http, HttpDate) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(system_clock::time_point{seconds{784111777}}), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(system_clock::time_point{seconds{1709251199} + milliseconds{999}}),
            "Thu, 29 Feb 2024 23:59:59 GMT");
}

}  // namespace
}  // namespace agent
