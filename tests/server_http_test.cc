// The whole HTTP behaviour through the real executable over raw loopback sockets (IPv4 and IPv6).
#include "agent/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/settings/config.h"
#include "agent/os/log.h"
#include "agent/render/render.h"
#include "tests/build_paths.h"
#include "tests/job_fixtures.h"
#include "tests/server_fixtures.h"
#include "tests/test_util.h"

extern char** environ;

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using namespace test;

using fixtures::connect_to;
using fixtures::exchange;
using fixtures::Family;
using fixtures::parse_response;
using fixtures::read_until_close;
using fixtures::Req;
using fixtures::Response;
using fixtures::send_all;

const std::vector<std::string> CORS_NAMES = {"Access-Control-Allow-Origin",
                                             "Vary",
                                             "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Headers",
                                             "Access-Control-Max-Age",
                                             "Access-Control-Allow-Private-Network",
                                             "Access-Control-Allow-Local-Network"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------------------------
// The real executable on a free port, with a fresh data folder, no tray and DEBUG logging.

class AgentProcess {
 public:
  explicit AgentProcess(const std::optional<std::string>& config_json = std::nullopt) {
    port = free_port();
    if (config_json) write_file(dir.path / "config.json", *config_json);
    err_path = dir.path / "stderr.txt";
    std::vector<std::string> argv = {
        agent::test::agent_exe(), "--dir", dir.path.string(), "--puerto", std::to_string(port), "--sin-bandeja", "-v"};
    if (const auto windows = fixtures::windows_agent()) {
      argv[0] = windows->exe;
      argv.insert(argv.begin(), "wine");
    }
    // A start that Wine's launcher ended before the program ran is made once more.
    const bool windows = fixtures::windows_agent().has_value();
    for (int attempt = 0;; ++attempt) {
      const auto started = std::chrono::steady_clock::now();
      int status = 0;
      if (start(argv, status) || !windows || spawn_error != 0 || early_end.empty() || attempt == 1) break;
      const auto after = std::chrono::steady_clock::now() - started;
      if (!fixtures::start_again_after_wine_launcher(after, status, read_file(err_path))) break;
    }
  }
  // Why the agent is not ready, for a failure's message.
  std::string not_ready() const {
    if (spawn_error != 0) return std::string("posix_spawnp: ") + std::strerror(spawn_error);
    return (early_end.empty() ? "not listening in time" : "ended before listening: " + early_end) +
           "; its stderr:\n" + read_file(err_path);
  }
  // Stops the agent with SIGTERM and reports how it ended to the test program's stop check.
  ~AgentProcess() {
    if (pid <= 0) return;
    if (const auto windows = fixtures::windows_agent()) {
      fixtures::close_windows_agent(*windows, pid, port, false);
    } else {
      ::kill(pid, SIGTERM);
    }
    // Wine ends a program seconds after the program itself is done when the machine is busy.
    const fixtures::Ended ended = fixtures::await_end(pid, fixtures::windows_agent() ? 30s : 10s);
    if (fixtures::on_agent_stopped()) {
      fixtures::on_agent_stopped()(fixtures::StopReport{ended.status, read_file(err_path), ended.where_it_hung});
    }
  }
  bool alive() const { return pid > 0 && ::kill(pid, 0) == 0; }

  std::string log() const { return fixtures::with_lf_line_ends(read_file(dir.path / "agent.log")); }
  // Waits a little for a line to reach the log (records are written by the request's thread).
  bool log_has(const std::string& text, std::chrono::milliseconds limit = 3s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  Response send(const Req& r, Family f = Family::v4) const { return exchange(f, port, r.text()); }
  Response raw(const std::string& bytes, Family f = Family::v4, std::chrono::milliseconds limit = 30s) const {
    return exchange(f, port, bytes, limit);
  }

  std::string host() const { return "localhost:" + std::to_string(port); }
  std::string self_origin() const { return "http://localhost:" + std::to_string(port); }
  Req get(const std::string& target, std::vector<std::pair<std::string, std::string>> extra = {}) const {
    Req r{"GET", target, {{"Host", host()}}, std::nullopt};
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return r;
  }
  Req post(const std::string& target, std::optional<std::string> body,
           std::vector<std::pair<std::string, std::string>> extra = {}) const {
    Req r{"POST", target, {{"Host", host()}}, std::move(body)};
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return r;
  }

  TempDir dir;
  fs::path err_path;
  int port = 0;
  pid_t pid = -1;
  bool ready = false;
  int spawn_error = 0;
  std::string early_end;  // how the process ended before it listened

 private:
  // Starts the program and waits for its listening line: true once it listens; false when it
  // could not be started (spawn_error), ended first (early_end, and its wait status in `status`)
  // or did not listen in time.
  bool start(std::vector<std::string> argv, int& status) {
    std::vector<char*> cargv = c_strings(argv);
    std::vector<std::string> env = environment_without({"MIRTAVEN_PRINT_AGENT_DIR"});
    std::vector<char*> cenv = c_strings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Nothing of this program but 0-2 reaches the child: a socket another thread holds bound for a
    // moment would stay bound in the child and keep that port from the next agent.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    spawn_error = fixtures::spawn(pid, cargv.data(), &fa, cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    early_end.clear();
    if (spawn_error != 0) {
      pid = -1;
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + (fixtures::windows_agent() ? 60s : 20s);
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(err_path).find("Escuchando en http://localhost:") != std::string::npos) {
        ready = true;
        return true;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        early_end = "exit status " + std::to_string(fixtures::exit_code(status));
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// An agent whose printer is a file in its data folder, so that status and test tickets never
// depend on the system's printers.
class ServerHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ticket = fs::temp_directory_path() / ("agent-server-ticket-" + std::to_string(::getpid()) + ".bin");
    agent.emplace(std::string(R"({"impresora": "file://)") + ticket.string() + R"("})");
    ASSERT_TRUE(agent->ready) << agent->not_ready();
  }
  void TearDown() override {
    agent.reset();
    std::error_code ec;
    fs::remove(ticket, ec);
  }
  AgentProcess& a() { return *agent; }

  fs::path ticket;
  std::optional<AgentProcess> agent;
};

// ---------------------------------------------------------------------------------------------
// HTTP through the real executable

TEST_F(ServerHttp, AnswersAreHttp10WithServerDateAndTheWritersHeadersInOrder) {
  const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
  std::vector<std::pair<Family, std::string>> listeners = {{Family::v4, "127.0.0.1"}};
  if (ipv6_available()) listeners.push_back({Family::v6, "[::1]"});
  for (const auto& [family, host] : listeners) {
    SCOPED_TRACE(host);
    const std::string host_header = host + ":" + std::to_string(a().port);
    Req plain{"GET", "/config", {{"Host", host_header}}, std::nullopt};
    Response r = a().send(plain, family);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_THAT(r.names(), ElementsAre("Server", "Date", "Content-Type", "Content-Length", "Cache-Control"));
    EXPECT_EQ(r.header("Server"), "Mirtaven Print Agent/1.0.0");
    EXPECT_TRUE(std::regex_match(r.header("Date").value_or(""), date)) << r.header("Date").value_or("");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_TRUE(r.closed);

    // The agent's own page, with its origin: the seven CORS headers come between Date and the rest.
    const std::string origin = "http://" + host_header;
    Req self = plain;
    self.headers.push_back({"Origin", origin});
    Response s = a().send(self, family);
    EXPECT_EQ(s.status, 200);
    EXPECT_THAT(s.names(), ElementsAreArray(concat(concat({"Server", "Date"}, CORS_NAMES),
                                                   {"Content-Type", "Content-Length", "Cache-Control"})));
    EXPECT_EQ(s.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(s.header("Vary"), "Origin");
    EXPECT_EQ(s.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(s.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(s.header("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(s.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(s.header("Access-Control-Allow-Local-Network"), "true");
    EXPECT_FALSE(s.header("Access-Control-Allow-Credentials"));
  }
}

TEST_F(ServerHttp, PageIsHtmlWithoutCacheControlAndMayBeFramedByNoSite) {
  Response r = a().send(a().get("/", {{"Origin", "https://localhost:5000"}}));
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_THAT(r.names(), ElementsAreArray(concat(concat({"Server", "Date"}, CORS_NAMES),
                                                 {"Content-Type", "Content-Length", "X-Frame-Options",
                                                  "Content-Security-Policy", "X-Content-Type-Options"})));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
            "img-src data:; frame-ancestors 'none'");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(r.body, HasSubstr("<title>Mirtaven Print Agent</title>"));
  // Without an origin, the same rules and no CORS headers.
  Response plain = a().send(a().get("/"));
  EXPECT_THAT(plain.names(), ElementsAre("Server", "Date", "Content-Type", "Content-Length", "X-Frame-Options",
                                         "Content-Security-Policy", "X-Content-Type-Options"));
  // The JSON answers, a 404 and the refusals keep exactly their own headers.
  for (const Req& req : {a().get("/estado"), a().get("/nada"), a().post("/config", "[]"),
                         a().get("/", {{"Origin", "https://otra.example"}})}) {
    SCOPED_TRACE(req.method + " " + req.target);
    Response j = a().send(req);
    EXPECT_EQ(j.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_THAT(j.names(), ElementsAre("Server", "Date", "Content-Type", "Content-Length", "Cache-Control"));
  }
}

TEST_F(ServerHttp, OneRequestPerConnectionAndNoKeepAlive) {
  const std::string one =
      "GET /config HTTP/1.1\r\nHost: " + a().host() + "\r\nConnection: keep-alive\r\n\r\n";
  Response r = a().raw(one + one);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_TRUE(r.closed) << "the connection stays open after the answer";
  EXPECT_FALSE(r.header("Connection").has_value() && *r.header("Connection") == "keep-alive");
  EXPECT_FALSE(r.header("Keep-Alive"));
  // Only the first request is answered.
  EXPECT_EQ(r.raw.find("HTTP/1.0", 1), std::string::npos);

  // An HTTP/1.0 request is served the same way.
  Response old = a().raw("GET /config HTTP/1.0\r\nHost: " + a().host() + "\r\n\r\n");
  EXPECT_EQ(old.status_line, "HTTP/1.0 200 OK");
  EXPECT_TRUE(old.closed);
}

TEST_F(ServerHttp, MethodsWithoutHandlerGet501FromTheLayer) {
  // Not even a rebinding Host or a denied origin gets past the layer's 501 first.
  for (std::string method : {"PUT", "HEAD", "DELETE", "PATCH", "TRACE", "get", "Post", "options"}) {
    for (std::string host : std::vector<std::string>{a().host(), "evil.example"}) {
      SCOPED_TRACE(method + " Host " + host);
      Req r{method, "/config", {{"Host", host}, {"Origin", "https://localhost:5000"}}, std::nullopt};
      Response got = a().send(r);
      EXPECT_EQ(got.status_line, "HTTP/1.0 501 Not Implemented");
      EXPECT_FALSE(got.has_cors());
      EXPECT_EQ(got.header("Server"), "Mirtaven Print Agent/1.0.0");
      EXPECT_TRUE(got.header("Date"));
      if (method == "HEAD") {
        EXPECT_EQ(got.body, "");
      }
    }
  }
  EXPECT_FALSE(a().log_has("Host rechazado", 0ms));
}

TEST_F(ServerHttp, BadHostGets421WithExactlyTwoHeaders) {
  const std::string p = std::to_string(a().port);
  struct Case {
    std::optional<std::string> host;
    std::string logged;
  } cases[] = {
      {"localhost:80", "'localhost:80'"},
      {"localhost:", "'localhost:'"},
      {"localhost:0" + p, "'localhost:0" + p + "'"},
      {"::1", "'::1'"},
      {"[::1", "'[::1'"},
      {"[::1]" + p, "'[::1]" + p + "'"},
      {"localhost.", "'localhost.'"},
      {"127.0.0.2", "'127.0.0.2'"},
      {"Evil.Example:" + p, "'Evil.Example:" + p + "'"},
      {"", "''"},
      {std::nullopt, "(ausente)"},
  };
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/config"}, {"POST", "/imprimir"}, {"OPTIONS", "/imprimir"}, {"GET", "/estado"}};
  for (const auto& c : cases) {
    for (const auto& [method, target] : requests) {
      SCOPED_TRACE(method + " " + target + " Host " + c.host.value_or("(absent)"));
      Req r{method, target, {}, std::nullopt};
      if (c.host) r.headers.push_back({"Host", *c.host});
      r.headers.push_back({"Origin", "https://localhost:5000"});
      if (method == "POST") r.body = "{}";
      Response got = a().send(r);
      EXPECT_EQ(got.status_line, "HTTP/1.0 421 Misdirected Request");
      EXPECT_THAT(got.names(), ElementsAre("Server", "Date", "Content-Type", "Content-Length"));
      EXPECT_EQ(got.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(got.body, R"({"ok": false, "error": "Host no permitido"})");
      EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    }
    EXPECT_TRUE(a().log_has("WARNING agent.server: Host rechazado en /config: " + c.logged + "\n"))
        << c.logged;
  }
  // The POST never reached a route.
  EXPECT_FALSE(a().log_has("Solicitud inválida", 0ms));
}

TEST_F(ServerHttp, LoopbackHostsPassOnEitherListener) {
  const std::string p = std::to_string(a().port);
  std::vector<Family> families = {Family::v4};
  if (ipv6_available()) families.push_back(Family::v6);
  for (Family f : families) {
    for (std::string host :
         std::vector<std::string>{"localhost", "LOCALHOST:" + p, "127.0.0.1:" + p, "[::1]", "[::1]:" + p}) {
      SCOPED_TRACE(host + (f == Family::v6 ? " over ::1" : " over 127.0.0.1"));
      EXPECT_EQ(a().send(Req{"GET", "/config", {{"Host", host}}, std::nullopt}, f).status, 200);
    }
  }
}

TEST_F(ServerHttp, CorsEchoesTheNormalisedOrigin) {
  struct Case {
    std::string origin, echoed;
  } cases[] = {
      {"HTTP://LOCALHOST:" + std::to_string(a().port) + "/", "http://localhost:" + std::to_string(a().port)},
      {"https://localhost:5000/", "https://localhost:5000"},
      {"  http://127.0.0.1:3000  ", "http://127.0.0.1:3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Response r = a().send(a().get("/estado", {{"Origin", c.origin}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.echoed);
  }
  // No origin, or an empty one: no CORS headers at all.
  for (auto extra : {std::vector<std::pair<std::string, std::string>>{},
                     std::vector<std::pair<std::string, std::string>>{{"Origin", ""}}}) {
    Response r = a().send(a().get("/estado", extra));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has_cors());
  }
}

TEST_F(ServerHttp, Preflight) {
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    std::string target;
    int status;
    bool cors;
  } cases[] = {
      {"no origin", std::nullopt, "/imprimir", 204, false},
      {"self", a().self_origin(), "/config", 204, true},
      {"allowed on a self-only route", "https://localhost:5000", "/config", 204, true},
      {"allowed", "https://localhost:5000", "/imprimir", 204, true},
      {"allowed, any path", "https://localhost:5000", "/nada", 204, true},
      {"denied", "https://evil.example", "/imprimir", 403, false},
      {"empty origin", "/", "/imprimir", 403, false},
      {"opaque origin", "null", "/imprimir", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r{
        "OPTIONS", c.target, {{"Host", a().host()}, {"Access-Control-Request-Method", "POST"}}, std::nullopt};
    if (c.origin) r.headers.push_back({"Origin", *c.origin});
    Response got = a().send(r);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.status_line, c.status == 204 ? "HTTP/1.0 204 No Content" : "HTTP/1.0 403 Forbidden");
    std::vector<std::string> names = {"Server", "Date"};
    if (c.cors) names = concat(names, CORS_NAMES);
    names.push_back("Content-Length");
    EXPECT_THAT(got.names(), ElementsAreArray(names));
    EXPECT_EQ(got.header("Content-Length"), "0");
    EXPECT_EQ(got.body, "");
  }
  // A refused preflight is not logged as a refused origin.
  EXPECT_FALSE(a().log_has("Origen rechazado", 200ms));
}

TEST_F(ServerHttp, AdmissionByRequestAndOriginClass) {
  struct Request {
    std::string method, target;
    std::optional<std::string> body;
    int route_status;  // the route's answer once admitted
    bool self_only;
  } requests[] = {
      {"GET", "/", std::nullopt, 200, false},
      {"GET", "/estado", std::nullopt, 200, false},
      {"GET", "/status", std::nullopt, 200, false},
      {"GET", "/health", std::nullopt, 200, false},
      {"GET", "/impresoras", std::nullopt, 200, false},
      {"GET", "/nada", std::nullopt, 404, false},
      {"GET", "/config", std::nullopt, 200, true},
      {"POST", "/imprimir", std::nullopt, 400, false},
      {"POST", "/print", std::nullopt, 400, false},
      {"POST", "/prueba", std::nullopt, 200, true},
      {"POST", "/config", "{}", 200, true},
      {"POST", "/nada", "{}", 404, true},
      {"POST", "/", "{}", 404, true},
  };
  struct Origin {
    std::string name;
    std::optional<std::string> value;
    bool admitted_everywhere, admitted_open_routes, cors;
  } origins[] = {
      {"none", std::nullopt, true, true, false},
      {"self", a().self_origin(), true, true, true},
      {"allowed", "https://localhost:5000", false, true, true},
      {"denied", "https://evil.example", false, false, false},
  };
  for (const auto& o : origins) {
    for (const auto& q : requests) {
      SCOPED_TRACE(o.name + ": " + q.method + " " + q.target);
      Req r{q.method, q.target, {{"Host", a().host()}}, q.body};
      if (o.value) r.headers.push_back({"Origin", *o.value});
      Response got = a().send(r);
      const bool admitted = q.self_only ? o.admitted_everywhere : o.admitted_open_routes;
      if (admitted) {
        EXPECT_EQ(got.status, q.route_status) << got.body;
      } else {
        EXPECT_EQ(got.status, 403);
        EXPECT_EQ(got.body, R"({"ok": false, "error": "Origen no autorizado"})");
      }
      EXPECT_EQ(got.has_cors(), o.cors);
      if (got.has_cors()) {
        EXPECT_EQ(got.header("Access-Control-Allow-Origin"), o.value);
      }
    }
  }
  EXPECT_TRUE(a().log_has("WARNING agent.server: Origen rechazado en /config: https://localhost:5000\n"));
  EXPECT_TRUE(a().log_has("WARNING agent.server: Origen rechazado en /estado: https://evil.example\n"));
}

TEST_F(ServerHttp, OriginListChangesApplyToTheNextRequest) {
  const std::string site = "https://tienda.example";
  EXPECT_EQ(a().send(a().get("/estado", {{"Origin", site}})).status, 403);
  Response saved = a().send(a().post("/config", R"({"origenes_permitidos": ["HTTPS://*.EXAMPLE/"]})"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  Response now = a().send(a().get("/estado", {{"Origin", site}}));
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.header("Access-Control-Allow-Origin"), site);
  // The agent's own page is never refused, whatever the list says.
  ASSERT_EQ(a().send(a().post("/config", R"({"origenes_permitidos": []})")).status, 200);
  EXPECT_EQ(a().send(a().get("/estado", {{"Origin", site}})).status, 403);
  EXPECT_EQ(a().send(a().get("/config", {{"Origin", a().self_origin()}})).status, 200);
}

TEST_F(ServerHttp, ContentLengthRules) {
  struct Case {
    std::string name;
    std::optional<std::string> length;  // the header's value as sent; nothing: no header
    std::string body;
    int status;
    std::string error_prefix;
  } cases[] = {
      {"no header", std::nullopt, "", 400, "Cuerpo vacío"},
      {"zero", "0", "", 400, "Cuerpo vacío"},
      {"negative", "-5", "", 400, "Cuerpo vacío"},
      {"empty value", "", "", 400, "Cuerpo vacío"},
      {"letters", "abc", "{}", 500, "Error interno: "},
      {"letters and digits", "12abc", "{}", 500, "Error interno: "},
      {"plus sign", "+2", "[]", 400, "La configuración debe ser un objeto JSON"},
      {"blanks", " 2 ", "[]", 400, "La configuración debe ser un objeto JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = "POST /config HTTP/1.1\r\nHost: " + a().host() + "\r\n";
    if (c.length) req += "Content-Length: " + *c.length + "\r\n";
    req += "\r\n" + c.body;
    Response got = a().raw(req);
    EXPECT_EQ(got.status, c.status);
    ASSERT_NO_THROW(got.json()) << got.raw;
    EXPECT_EQ(got.json().begin().key(), "ok");
    EXPECT_EQ(got.json()["ok"], false);
    EXPECT_THAT(got.json()["error"].get<std::string>(), StartsWith(c.error_prefix));
  }
  EXPECT_TRUE(a().log_has("WARNING agent.server: Solicitud inválida en /config: Cuerpo vacío\n"));
  EXPECT_TRUE(a().log_has("ERROR   agent.server: Error inesperado en /config\n"));

  // The print route follows the same rules, and a chunked body without a length counts as empty.
  Response letters =
      a().raw("POST /imprimir HTTP/1.1\r\nHost: " + a().host() + "\r\nContent-Length: abc\r\n\r\n{}");
  EXPECT_EQ(letters.status, 500);
  EXPECT_THAT(letters.json()["error"].get<std::string>(), StartsWith("Error interno: "));
  Response chunked = a().raw("POST /imprimir HTTP/1.1\r\nHost: " + a().host() +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, R"({"ok": false, "error": "Cuerpo vacío"})");
  // The test ticket reads no body, so it never looks at the header.
  Response prueba =
      a().raw("POST /prueba HTTP/1.1\r\nHost: " + a().host() + "\r\nContent-Length: abc\r\n\r\n");
  EXPECT_EQ(prueba.status, 200) << prueba.body;
}

TEST_F(ServerHttp, BodyLimitIsMaxBody) {
  // Exactly MAX_BODY bytes are read and parsed: an object padded with white space.
  std::string body = R"({"copias": 2})";
  body.resize(MAX_BODY, ' ');
  Response full = a().send(a().post("/config", body));
  EXPECT_EQ(full.status, 200) << full.body.substr(0, 200);
  EXPECT_EQ(full.json()["config"]["copias"], 2);

  // One byte more is refused from the headers alone, without waiting for the body.
  int fd = connect_to(Family::v4, a().port);
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /config HTTP/1.1\r\nHost: " + a().host() +
                   "\r\nContent-Length: " + std::to_string(MAX_BODY + 1) + "\r\n\r\n");
  Response big = parse_response(read_until_close(fd, 10s));
  ::close(fd);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"ok": false, "error": "Cuerpo demasiado grande"})");
  EXPECT_TRUE(big.closed);

  // A client that sends the oversized body all the same still reads its answer.
  std::string huge(MAX_BODY + 1, ' ');
  Response sent = a().send(a().post("/imprimir", huge));
  EXPECT_EQ(sent.status, 400);
  EXPECT_EQ(sent.body, R"({"ok": false, "error": "Cuerpo demasiado grande"})");
}

TEST_F(ServerHttp, BodyFaultsAreInvalidJson) {
  // Where the body goes wrong, by line and column, and what is wrong there, in Spanish.
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"not UTF-8", "{\"impresora\": \"\xE9\"}", "línea 1, columna 16: UTF-8 no válido"},
      {"bytes ff fe", "\xFF\xFE{}", "línea 1, columna 1: UTF-8 no válido"},
      {"truncated", "{\"copias\": ", "línea 1, columna 12: fin inesperado; se esperaba un valor"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "línea 1, columna 1: el cuerpo empieza con una marca de orden de bytes (BOM) UTF-8"},
      {"deeply nested", "{\"impresora\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
       "línea 1, columna 526: más de 512 niveles de anidamiento"},
      {"number beyond double", "{\"copias\": 1e400}", "línea 1, columna 12: número fuera de rango 1e400"},
      {"second line", "{\"copias\": 2,\n \"modo\" \"driver\"}",
       "línea 2, columna 9: texto inesperado; se esperaba ':' después del nombre del campo"},
  };
  for (const auto& c : cases) {
    for (std::string route : {"/config", "/imprimir"}) {
      SCOPED_TRACE(c.name + " on " + route);
      Response got = a().send(a().post(route, c.body));
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.json()["error"], "JSON inválido: " + c.error);
    }
  }
  EXPECT_TRUE(a().log_has("WARNING agent.server: Solicitud inválida en /imprimir: JSON inválido: línea 2, columna 9: "
                          "texto inesperado; se esperaba ':' después del nombre del campo\n"));
  EXPECT_TRUE(a().alive());
  EXPECT_EQ(a().send(a().get("/config")).status, 200);
}

TEST_F(ServerHttp, BodyEndsWhenTheClientClosesFirst) {
  int fd = connect_to(Family::v4, a().port);
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /config HTTP/1.1\r\nHost: " + a().host() + "\r\nContent-Length: 100\r\n\r\n{\"copias\": 4}");
  ::shutdown(fd, SHUT_WR);
  Response got = parse_response(read_until_close(fd, 10s));
  ::close(fd);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["config"]["copias"], 4);
}

TEST_F(ServerHttp, NonAsciiTextTravelsAsUtf8AndLengthCountsBytes) {
  Response got = a().send(a().post("/config", R"({"impresora": "Café ñandú"})"));
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.body, HasSubstr("\"impresora\": \"Café ñandú\""));
  EXPECT_THAT(got.body, Not(HasSubstr("\\u00e9")));
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_TRUE(a().log_has(
      "INFO    agent.server: Configuración actualizada: impresora='Café ñandú' modo=escpos ancho=80mm\n"));
}

TEST_F(ServerHttp, GetConfigAnswersTheLiveSettings) {
  Response got = a().send(a().get("/config"));
  ASSERT_EQ(got.status, 200);
  Json body = got.json();
  EXPECT_THAT(got.body, StartsWith(R"({"ok": true, "config": {"puerto": )"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : body["config"].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("puerto", "impresora", "modo", "ancho_mm", "puntos", "dither", "umbral",
                                "lineas_avance", "cortar", "abrir_gaveta", "copias", "margen_izq_puntos",
                                "origenes_permitidos"));
  EXPECT_EQ(body["config"]["puerto"], a().port);
  EXPECT_EQ(body["config"]["impresora"], "file://" + ticket.string());
  EXPECT_EQ(body["config"]["origenes_permitidos"], Json(default_origins()));
}

TEST_F(ServerHttp, PostConfig) {
  const fs::path file = a().dir.path / "config.json";
  for (std::string not_object : {"[]", "\"texto\"", "3", "true", "null"}) {
    SCOPED_TRACE(not_object);
    Response got = a().send(a().post("/config", not_object));
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, R"({"ok": false, "error": "La configuración debe ser un objeto JSON"})");
  }
  EXPECT_TRUE(a().log_has(
      "WARNING agent.server: Solicitud inválida en /config: La configuración debe ser un objeto JSON\n"));

  // {} keeps the settings and writes config.json again.
  const Json before = a().send(a().get("/config")).json()["config"];
  fs::remove(file);
  Response same = a().send(a().post("/config", "{}"));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.json()["config"], before);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Json::parse(read_file(file))["copias"], 1);
  EXPECT_TRUE(a().log_has("Configuración actualizada: impresora='file://" + ticket.string() +
                          "' modo=escpos ancho=80mm\n"));

  // Only settings keys are laid over; texts become numbers.
  Response changed =
      a().send(a().post("/config", R"({"copias": "3", "desconocida": true, "ancho_mm": "58"})"));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json()["config"]["copias"], 3);
  EXPECT_EQ(changed.json()["config"]["ancho_mm"], 58);
  Json stored = Json::parse(read_file(file));
  EXPECT_EQ(stored["copias"], 3);
  EXPECT_FALSE(stored.contains("desconocida"));
  EXPECT_EQ(a().send(a().get("/config")).json()["config"]["copias"], 3);
  EXPECT_TRUE(a().log_has("modo=escpos ancho=58mm\n"));

  // A new port is stored and reported while the listeners stay where they are.
  const int other = a().port == 65535 ? 1024 : a().port + 1;
  Response port = a().send(a().post("/config", "{\"puerto\": " + std::to_string(other) + "}"));
  EXPECT_EQ(port.json()["config"]["puerto"], other);
  Response status = a().send(a().get("/estado"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["puerto"], other);
}

// A GET route that fails is answered through the same error mapping as a POST: an agent started
// with a relative data folder whose working directory is then removed can't say where its files
// are, and tells the caller so instead of hanging up.
TEST(ServerErrors, AFailingGetRouteIsAnsweredAs500) {
  if (fixtures::windows_agent()) GTEST_SKIP() << "the working directory of a Windows program can't be removed";
  TempDir work;
  TempDir out;
  const int port = free_port();
  const fs::path err = out.path / "stderr.txt";
  std::vector<std::string> argv = {agent::test::agent_exe(), "--dir", "datos", "--puerto",
                                   std::to_string(port), "--sin-bandeja"};
  std::vector<char*> cargv = c_strings(argv);
  std::vector<std::string> env = environment_without({"MIRTAVEN_PRINT_AGENT_DIR"});
  std::vector<char*> cenv = c_strings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, work.path.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // Nothing of this program but 0-2 reaches the child: a socket another thread holds bound for a
  // moment would stay bound in the child and keep that port from the next agent.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const int spawned = fixtures::spawn(pid, cargv.data(), &fa, cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (read_file(err).find("Escuchando en http://localhost:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && ::kill(pid, 0) == 0) {
    std::this_thread::sleep_for(5ms);
  }
  if (read_file(err).find("Escuchando en http://localhost:") == std::string::npos) {
    ::kill(pid, SIGKILL);
    fixtures::await_end(pid, 10s);
    FAIL() << "the agent did not listen; its stderr:\n" << read_file(err);
  }
  EXPECT_TRUE(fs::exists(work.path / "datos" / "config.json"));

  fs::remove_all(work.path);
  const std::string get = "GET /estado HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
  Response got = exchange(Family::v4, port, get);
  EXPECT_EQ(got.status, 500) << got.raw;
  EXPECT_THAT(got.names(), ElementsAre("Server", "Date", "Content-Type", "Content-Length", "Cache-Control"));
  EXPECT_THAT(got.body, StartsWith(R"({"ok": false, "error": "Error interno: )"));
  EXPECT_THAT(fixtures::with_lf_line_ends(read_file(err)), HasSubstr("ERROR   agent.server: Error inesperado en /estado\n"));
  // The routes that need no file go on answering.
  EXPECT_EQ(exchange(Family::v4, port, "GET /config HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n").status, 200);

  ::kill(pid, SIGTERM);
  const fixtures::Ended ended = fixtures::await_end(pid, 10s);
  EXPECT_EQ(ended.status, 0) << read_file(err);
  if (fixtures::on_agent_stopped()) {
    fixtures::on_agent_stopped()(fixtures::StopReport{ended.status, read_file(err), ended.where_it_hung});
  }
}

// A config.json damaged by hand: the agent starts with the defaults, keeps the file beside itself,
// says so on GET /config until the next save, and only that save writes over the file.
TEST(ServerDamagedConfig, IsKeptAndShownUntilTheNextSave) {
  const std::string broken = "{\n  \"impresora\": \"Caja 1\"\n  \"copias\": 2\n}";
  AgentProcess agent(broken);
  ASSERT_TRUE(agent.ready) << agent.not_ready();
  const fs::path file = agent.dir.path / "config.json";
  const fs::path copy = agent.dir.path / "config.json.dañado";
  EXPECT_EQ(read_file(copy), broken);
  EXPECT_EQ(read_file(file), broken);
  EXPECT_TRUE(agent.log_has("WARNING agent.config: Se guardó una copia de la configuración dañada en " +
                            fixtures::program_path(copy) + "\n"));

  Response got = agent.send(agent.get("/config"));
  ASSERT_EQ(got.status, 200);
  const Json body = got.json();
  std::vector<std::string> members;
  for (const auto& [k, v] : body.items()) members.push_back(k);
  EXPECT_THAT(members, ElementsAre("ok", "config", "config_danada"));
  EXPECT_EQ(body["config_danada"], fixtures::program_path(copy));
  EXPECT_EQ(body["config"].size(), 13u);
  EXPECT_EQ(body["config"]["impresora"], "");
  // Only the settings answer carries it.
  EXPECT_FALSE(agent.send(agent.get("/estado")).json().contains("config_danada"));

  Response saved = agent.send(agent.post("/config", R"({"impresora": "Caja 1", "copias": 2})"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_FALSE(saved.json().contains("config_danada"));
  EXPECT_FALSE(agent.send(agent.get("/config")).json().contains("config_danada"));
  EXPECT_EQ(Json::parse(read_file(file))["impresora"], "Caja 1");
  EXPECT_EQ(read_file(copy), broken);
}

TEST_F(ServerHttp, FailedSaveAnswers500AndKeepsTheSettings) {
  fs::create_directory(a().dir.path / "config.json.tmp");
  Response got = a().send(a().post("/config", R"({"copias": 5})"));
  EXPECT_EQ(got.status, 500);
  EXPECT_THAT(got.json()["error"].get<std::string>(), StartsWith("Error interno: "));
  EXPECT_EQ(a().send(a().get("/config")).json()["config"]["copias"], 1);
  EXPECT_TRUE(a().log_has("ERROR   agent.server: Error inesperado en /config\n"));
}

TEST_F(ServerHttp, PathsWithoutRouteGet404AfterAdmission) {
  struct Case {
    std::string method, target;
    std::optional<std::string> origin;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/Estado", std::nullopt, 404, "Ruta no encontrada: /Estado"},
      {"GET", "/estad%6F", std::nullopt, 404, "Ruta no encontrada: /estad%6F"},
      {"GET", "/imprimir", std::nullopt, 404, "Ruta no encontrada: /imprimir"},
      {"GET", "/nada/?x=1", std::nullopt, 404, "Ruta no encontrada: /nada"},
      {"GET", "//estado", std::nullopt, 404, "Ruta no encontrada: //estado"},
      {"POST", "/", std::nullopt, 404, "Ruta no encontrada: /"},
      {"POST", "/estado", std::nullopt, 404, "Ruta no encontrada: /estado"},
      {"POST", "/", "https://localhost:5000", 403, "Origen no autorizado"},
      {"GET", "/nada", "https://evil.example", 403, "Origen no autorizado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Req r{c.method, c.target, {{"Host", a().host()}}, std::nullopt};
    if (c.origin) r.headers.push_back({"Origin", *c.origin});
    if (c.method == "POST") r.body = "{}";
    Response got = a().send(r);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, R"({"ok": false, "error": ")" + c.error + "\"}");
  }
}

TEST_F(ServerHttp, TargetFormsReachTheirRoute) {
  for (std::string target :
       std::vector<std::string>{"/estado/", "/estado///", "/estado?x=1", "/status", "/health",
                                "http://localhost:" + std::to_string(a().port) + "/estado"}) {
    SCOPED_TRACE(target);
    Response got = a().send(a().get(target));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.json()["agente"], "Mirtaven Print Agent");
  }
}

TEST_F(ServerHttp, StatusRecord) {
  ASSERT_EQ(a().send(a().post("/config", R"({"ancho_mm": 58, "puntos": 0, "modo": "escpos"})")).status, 200);
  Response got = a().send(a().get("/estado"));
  ASSERT_EQ(got.status, 200);
  Json s = got.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ElementsAre("ok", "agente", "version", "sistema", "puerto", "impresora", "impresora_configurada",
                        "modo", "ancho_mm", "puntos", "config_path", "log_path", "ultimo_trabajo"));
  utsname u{};
  ::uname(&u);
  const std::string dest = "file://" + ticket.string();
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["agente"], "Mirtaven Print Agent");
  EXPECT_EQ(s["version"], "1.0.0");
  if (fixtures::windows_agent()) {
    EXPECT_THAT(s["sistema"].get<std::string>(), StartsWith("Windows "));
  } else {
    EXPECT_EQ(s["sistema"], std::string(u.sysname) + " " + u.release);
  }
  EXPECT_EQ(s["puerto"], a().port);
  EXPECT_EQ(s["impresora"], dest);
  EXPECT_EQ(s["impresora_configurada"], dest);
  EXPECT_EQ(s["modo"], "escpos");
  EXPECT_EQ(s["ancho_mm"], 58);
  EXPECT_EQ(s["puntos"], 384);
  EXPECT_EQ(s["config_path"], fixtures::program_path(a().dir.path / "config.json"));
  EXPECT_EQ(s["log_path"], fixtures::program_path(a().dir.path / "agent.log"));
  EXPECT_TRUE(s["ultimo_trabajo"].is_null());
  EXPECT_EQ(a().send(a().get("/status")).body, got.body);
  EXPECT_EQ(a().send(a().get("/health")).body, got.body);

  // The effective dot width, not the raw setting.
  ASSERT_EQ(a().send(a().post("/config", R"({"puntos": 500})")).status, 200);
  EXPECT_EQ(a().send(a().get("/estado")).json()["puntos"], 500);

  // After a test ticket, the status shows it as the last job.
  Response test = a().send(a().post("/prueba", std::nullopt));
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(test.json().begin().key(), "ok");
  Json after = a().send(a().get("/estado")).json();
  ASSERT_TRUE(after["ultimo_trabajo"].is_object());
  EXPECT_EQ(after["ultimo_trabajo"]["tipo"], "prueba");
  EXPECT_EQ(after["ultimo_trabajo"], test.json());
  EXPECT_TRUE(fs::exists(ticket));
}

TEST_F(ServerHttp, PrinterListAnswersAnArray) {
  Response got = a().send(a().get("/impresoras"));
  ASSERT_EQ(got.status, 200);
  Json body = got.json();
  EXPECT_THAT(got.body, StartsWith(R"({"ok": true, "impresoras": [)"));
  for (const auto& p : body["impresoras"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("nombre", "predeterminada", "termica"));
  }
}

TEST_F(ServerHttp, PrintRouteRefusesANonObjectBody) {
  for (std::string route : {"/imprimir", "/print"}) {
    SCOPED_TRACE(route);
    Response got = a().send(a().post(route, "[]", {{"Origin", "https://localhost:5000"}}));
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, R"({"ok": false, "error": "El cuerpo debe ser un objeto JSON"})");
    EXPECT_EQ(got.header("Access-Control-Allow-Origin"), "https://localhost:5000");
  }
  EXPECT_TRUE(
      a().log_has("WARNING agent.server: Solicitud inválida en /print: El cuerpo debe ser un objeto JSON\n"));
}

TEST_F(ServerHttp, MalformedRequestsGetTheLayersAnswerAndServingGoesOn) {
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /config\r\nHost: localhost\r\n\r\n", 400},
      {"bad version", "GET /config HTTP/x.y\r\nHost: localhost\r\n\r\n", 400},
      {"extra word", "GET /config HTTP/1.1 more\r\nHost: localhost\r\n\r\n", 400},
      {"field without colon", "GET /config HTTP/1.1\r\nHost localhost\r\n\r\n", 400},
      {"space before colon", "GET /config HTTP/1.1\r\nHost : localhost\r\n\r\n", 400},
      {"huge field",
       "GET /config HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"huge request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response got = a().raw(c.bytes);
    EXPECT_EQ(got.status, c.status) << got.raw.substr(0, 200);
    EXPECT_THAT(got.status_line, StartsWith("HTTP/1.0 "));
    EXPECT_FALSE(got.has_cors());
    EXPECT_TRUE(got.closed);
  }
  // A client that connects and closes without a word gets nothing and harms nothing.
  EXPECT_EQ(a().raw("").raw, "");
  // Bare line feeds frame a request too.
  EXPECT_EQ(a().raw("GET /config HTTP/1.0\nHost: " + a().host() + "\n\n").status, 200);
  EXPECT_TRUE(a().alive());
  EXPECT_EQ(a().send(a().get("/config")).status, 200);
  EXPECT_FALSE(a().log_has("Error inesperado", 0ms));
}

TEST_F(ServerHttp, AccessLogAtDebug) {
  ASSERT_EQ(a().send(a().get("/config?x=1")).status, 200);
  EXPECT_TRUE(a().log_has("DEBUG   agent.server: 127.0.0.1 \"GET /config?x=1 HTTP/1.1\" 200 -\n"));
  a().send(Req{"PUT", "/x", {{"Host", a().host()}}, std::nullopt});
  EXPECT_TRUE(a().log_has("DEBUG   agent.server: 127.0.0.1 \"PUT /x HTTP/1.1\" 501 -\n"));
  if (ipv6_available()) {
    Req v6{"GET", "/estado", {{"Host", "[::1]:" + std::to_string(a().port)}}, std::nullopt};
    ASSERT_EQ(a().send(v6, Family::v6).status, 200);
    EXPECT_TRUE(a().log_has("DEBUG   agent.server: ::1 \"GET /estado HTTP/1.1\" 200 -\n"));
  }
}

// Takes the full 30-second connection timeout (both stalls run at once).
TEST_F(ServerHttp, StalledClientsAreCutAfterTheConnectionTimeout) {
  std::optional<Response> body_stall, header_stall;
  std::thread body([&] {
    int fd = connect_to(Family::v4, a().port);
    send_all(
        fd, "POST /imprimir HTTP/1.1\r\nHost: " + a().host() + "\r\nContent-Length: 100\r\n\r\n{\"archivo\"");
    body_stall = parse_response(read_until_close(fd, 60s));
    ::close(fd);
  });
  std::thread header([&] {
    int fd = connect_to(Family::v4, a().port);
    send_all(fd, "GET /config HTTP/1.1\r\nHost: " + a().host() + "\r\n");
    header_stall = parse_response(read_until_close(fd, 60s));
    ::close(fd);
  });
  // Meanwhile other clients are served.
  EXPECT_EQ(a().send(a().get("/config")).status, 200);
  body.join();
  header.join();
  EXPECT_EQ(body_stall->status, 500);
  EXPECT_TRUE(body_stall->closed);
  EXPECT_THAT(body_stall->json()["error"].get<std::string>(), StartsWith("Error interno: "));
  EXPECT_TRUE(header_stall->closed);
  EXPECT_EQ(header_stall->raw, "");
  EXPECT_TRUE(a().log_has("ERROR   agent.server: Error inesperado en /imprimir\n"));
  EXPECT_TRUE(a().log_has("DEBUG   agent.server: 127.0.0.1 Solicitud sin completar: "));
}

}  // namespace
}  // namespace agent
