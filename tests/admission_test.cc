// Request admission as pure functions: the Host check, origin normalisation and classes, the one
// admission rule, the CORS headers, and the verdict on a whole request head.
#include "agent/http/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/settings/config.h"
#include "agent/http/http.h"
#include "agent/http/server.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(Admission, HostCheckAcceptsOnlyLoopbackNamesWithTheBoundPort) {
  struct Case {
    std::optional<std::string> host;
    bool ok;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:9876", true},
      {"127.0.0.1:9876", true},
      {"[::1]", true},
      {"[::1]:9876", true},
      {"127.0.0.1", true},
      {" localhost:9876\t", true},
      {"LocalHost", true},
      {"localhost:80", false},
      {"localhost:", false},
      {"localhost:09876", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]9876", false},
      {"localhost.", false},
      {"127.0.0.2", false},
      {"evil.example", false},
      {"evil.example:9876", false},
      {"", false},
      {"   ", false},
      {std::nullopt, false},
      {"[::1]:", false},
      {"[::2]:9876", false},
      {"localhost:9876:9876", false},
      {"localhost:9877", false},
      {"[0:0:0:0:0:0:0:1]", false},
      {"localhost:+9876", false},
      {"localhost :9876", false},
      {"localhost:9876 x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(absent)"));
    EXPECT_EQ(host_ok(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, 9876), c.ok);
  }
  // The port is the socket's: another listener port changes which Host passes.
  EXPECT_TRUE(host_ok(std::string_view("localhost:8080"), 8080));
  EXPECT_FALSE(host_ok(std::string_view("localhost:9876"), 8080));
}

TEST(Admission, OriginNormalisation) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> origin;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"HTTP://LOCALHOST:9876/", "http://localhost:9876"},
      {"  https://a.example//  ", "https://a.example"},
      {"/", ""},
      {"///", ""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    EXPECT_EQ(normalize_origin(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt),
              c.origin);
  }
}

TEST(Admission, OriginClasses) {
  const std::vector<std::string> defaults = default_origins();
  const std::vector<std::string> star = {"*"};
  const std::vector<std::string> none_allowed = {};
  struct Case {
    std::optional<std::string> header;
    int port;
    const std::vector<std::string>* patterns;
    OriginClass cls;
  } cases[] = {
      {std::nullopt, 9876, &defaults, OriginClass::none},
      {"", 9876, &defaults, OriginClass::none},
      {"http://localhost:9876", 9876, &defaults, OriginClass::self},
      {"HTTP://LOCALHOST:9876/", 9876, &defaults, OriginClass::self},
      {"http://127.0.0.1:9876", 9876, &defaults, OriginClass::self},
      {"http://[::1]:9876", 9876, &defaults, OriginClass::self},
      {"http://[::1]:9876", 9876, &none_allowed, OriginClass::self},
      {"https://localhost:9876", 9876, &defaults, OriginClass::allowed},
      {"http://localhost:3000", 9876, &defaults, OriginClass::allowed},
      {"http://127.0.0.1:9877", 9876, &defaults, OriginClass::allowed},
      // Self origins use the listener's port, not any port in the request.
      {"http://localhost:9876", 8080, &defaults, OriginClass::allowed},
      {"http://localhost:9876", 8080, &none_allowed, OriginClass::denied},
      {"http://localhost", 9876, &defaults, OriginClass::denied},
      {"http://[::1]:3000", 9876, &defaults, OriginClass::denied},
      {"https://evil.example", 9876, &defaults, OriginClass::denied},
      {"/", 9876, &defaults, OriginClass::denied},
      {"/", 9876, &star, OriginClass::denied},
      {"null", 9876, &defaults, OriginClass::denied},
      {"null", 9876, &star, OriginClass::allowed},
      {"https://evil.example", 9876, &star, OriginClass::allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)") + " port " + std::to_string(c.port));
    auto origin = normalize_origin(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(origin_class(origin, c.port, *c.patterns), c.cls);
  }
}

TEST(Admission, AdmissionMatrix) {
  using C = OriginClass;
  struct Row {
    std::string method;
    std::vector<std::string> paths;
    bool none, self, allowed, denied;
  } rows[] = {
      {"OPTIONS", {"/", "/config", "/imprimir", "/nada"}, true, true, true, false},
      {"GET",
       {"/", "/estado", "/status", "/health", "/impresoras", "/nada", "/imprimir"},
       true,
       true,
       true,
       false},
      {"GET", {"/config"}, true, true, false, false},
      {"POST", {"/imprimir", "/print"}, true, true, true, false},
      {"POST", {"/prueba", "/config", "/", "/nada", "/estado"}, true, true, false, false},
  };
  for (const auto& row : rows) {
    for (const auto& path : row.paths) {
      SCOPED_TRACE(row.method + " " + path);
      EXPECT_EQ(admitted(row.method, path, C::none), row.none);
      EXPECT_EQ(admitted(row.method, path, C::self), row.self);
      EXPECT_EQ(admitted(row.method, path, C::allowed), row.allowed);
      EXPECT_EQ(admitted(row.method, path, C::denied), row.denied);
    }
  }
}

TEST(Admission, CorsHeadersOnlyForAdmittedOrigins) {
  const std::optional<std::string> origin = "https://a.example";
  EXPECT_THAT(cors_headers(origin, OriginClass::allowed),
              ElementsAre(Pair("Access-Control-Allow-Origin", "https://a.example"), Pair("Vary", "Origin"),
                          Pair("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                          Pair("Access-Control-Allow-Headers", "Content-Type"),
                          Pair("Access-Control-Max-Age", "86400"),
                          Pair("Access-Control-Allow-Private-Network", "true"),
                          Pair("Access-Control-Allow-Local-Network", "true")));
  EXPECT_EQ(cors_headers(origin, OriginClass::self).size(), 7u);
  EXPECT_THAT(cors_headers(origin, OriginClass::denied), IsEmpty());
  EXPECT_THAT(cors_headers(std::nullopt, OriginClass::none), IsEmpty());
}

RequestHead head_of(const std::string& text) {
  auto parsed = parse_head(text);
  if (!std::holds_alternative<RequestHead>(parsed)) throw std::runtime_error("not a request: " + text);
  return std::get<RequestHead>(parsed);
}

TEST(Admission, VerdictOnAWholeHead) {
  const std::vector<std::string> patterns = default_origins();
  struct Case {
    std::string request;
    Verdict verdict;
    int status;
    std::string path;
  } cases[] = {
      {"GET /estado HTTP/1.1\r\nHost: localhost:9876\r\n\r\n", Verdict::route, 0, "/estado"},
      {"GET /estado/?x HTTP/1.1\r\nHost: localhost\r\n\r\n", Verdict::route, 0, "/estado"},
      {"GET /nada HTTP/1.1\r\nHost: localhost\r\n\r\n", Verdict::no_route, 404, "/nada"},
      {"PUT /estado HTTP/1.1\r\nHost: evil.example\r\n\r\n", Verdict::unsupported_method, 501, "/estado"},
      {"get /estado HTTP/1.1\r\nHost: localhost\r\n\r\n", Verdict::unsupported_method, 501, "/estado"},
      {"GET /estado HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://localhost:9876\r\n\r\n", Verdict::bad_host, 421, "/estado"},
      {"GET /estado HTTP/1.1\r\n\r\n", Verdict::bad_host, 421, "/estado"},
      {"OPTIONS /config HTTP/1.1\r\nHost: [::1]:9876\r\nOrigin: https://evil.example\r\n\r\n", Verdict::refused, 403, "/config"},
      {"OPTIONS /config HTTP/1.1\r\nHost: [::1]:9876\r\nOrigin: http://localhost:3000\r\n\r\n", Verdict::preflight, 204, "/config"},
      {"POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n\r\n", Verdict::refused, 403, "/config"},
      {"POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:9876\r\n\r\n", Verdict::route, 0, "/config"},
      {"POST /imprimir HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n\r\n", Verdict::route, 0, "/imprimir"},
      {"POST /nada HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n\r\n", Verdict::refused, 403, "/nada"},
      {"POST /nada HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Verdict::no_route, 404, "/nada"},
      {"GET /config HTTP/1.1\r\nHost: localhost\r\nOrigin: https://127.0.0.1:5\r\n\r\n", Verdict::refused, 403, "/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const RequestVerdict v = judge(head_of(c.request), 9876, patterns);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(verdict_status(v), c.status);
    EXPECT_EQ(v.path, c.path);
  }
  // The origin is kept normalised for the CORS headers.
  const RequestVerdict v = judge(head_of("GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: HTTP://LOCALHOST:3000/\r\n\r\n"), 9876, patterns);
  EXPECT_EQ(v.origin, "http://localhost:3000");
  EXPECT_EQ(v.origin_class, OriginClass::allowed);
}

}  // namespace
}  // namespace agent
