// Printer access against the real parts: the private cupsd of the test run (CUPS_SERVER), loopback
// sockets, files and device nodes; the listing and choice of Windows printers through the fake
// WinApi.
#include "agent/print/pdfwriter.h"
#include "agent/print/printers.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/os/winapi.h"
#include "tests/build_paths.h"
#include "tests/fake_winapi.h"
#include "tests/print_fixtures.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using render_fixtures::bytes_of;
using namespace test;

const std::string CUPS_SCRIPTS = std::string(agent::test::testdata_dir()) + "/../cups";

// The system temporary folder pointed at a fresh folder of this test's own, so the temporary
// files left behind can be counted while other tests run in parallel.
struct PrivateTemp {
  TempDir base;
  fs::path dir = base.path / "tmp";
  std::optional<ScopedEnv> env;
  PrivateTemp() {
    fs::create_directory(dir);
    env.emplace("TMPDIR", dir.string());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

// The private cupsd's folder; its output files are under out/.
fs::path cups_dir() {
  const char* d = std::getenv("CUPS_TEST_DIR");
  return d ? fs::path(d) : fs::path();
}

// A queue of this test's own on the private cupsd, removed afterwards.
struct OwnQueue {
  std::string name;
  fs::path out;
  OwnQueue(std::string n, const std::string& kind) : name(std::move(n)) {
    out = cups_dir() / "out" / (name + (kind == "pdf" ? ".pdf" : ".bin"));
    const ProcessResult r = run_process(
        {"bash", CUPS_SCRIPTS + "/add-queue.sh", cups_dir().string(), name, kind}, std::chrono::seconds(30));
    if (r.outcome != ProcessResult::Outcome::exited || r.status != 0) {
      throw std::runtime_error("add-queue.sh " + name + ": " + r.err);
    }
    std::error_code ec;
    fs::remove(out, ec);
  }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;
  ~OwnQueue() { run_process({"lpadmin", "-x", name}, std::chrono::seconds(10)); }
};

// CUPS hands jobs to the device asynchronously: waits up to 15 s until `ready` holds for the file.
template <typename Ready>
std::vector<std::uint8_t> wait_for_output(const fs::path& p, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::vector<std::uint8_t> got;
  while (std::chrono::steady_clock::now() < until) {
    got = read_bytes(p);
    if (ready(got)) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

bool is_printer_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const PrinterError&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

#define REQUIRE_CUPS()                                                                     \
  do {                                                                                     \
    if (cups_dir().empty()) GTEST_FAIL() << "CUPS_TEST_DIR is not set: run through ctest"; \
  } while (0)

// ---------------------------------------------------------------- discovery

TEST(Printers, ThermalHintTable) {
  struct Case {
    const char* name;
    bool termica;
  };
  const Case cases[] = {
      {"POS-80", true},
      {"Composer", true},  // merely contains pos
      {"Impresora positiva", true},
      {"EPSON TM-T20II", true},
      {"epson\ttm", true},
      {"Epson\u00A0\u3000TM", true},  // Unicode white space
      {"epsontm-t88", true},
      {"Epson-TM", false},  // a hyphen is no white space
      {"Térmica Caja 1", true},
      {"TÉRMICA", true},
      {"termica", true},
      {"Thermal Printer", true},
      {"Ticketera", true},
      {"TIQUETERA", true},
      {"Receipt", true},
      {"Recibo", true},
      {"XPrinter", true},
      {"XP-58IIH", true},
      {"xp58", false},
      {"BIXOLON SRP-350", true},
      {"Star TSP100", true},
      {"star   tsp", true},
      {"startsp", true},
      {"\u017Ftar tsp", true},  // long s folds to s
      {"Citizen CT-S310", true},
      {"Rongta RP80", true},
      {"GPrinter", true},
      {"SUNMI", true},
      {"Genérica 58 mm", true},
      {"80MM", true},
      {"80\u2003mm", true},
      {"8 0mm", false},
      {"Oficina", false},
      {"PDF-Driver", false},
      {"HP LaserJet 1020", false},
      {"Brother HL", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_thermal_hint(c.name), c.termica);
  }
}

// A fresh log file with DEBUG records, read back by the test.
class PrintersLog : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path / "agent.log";
  void SetUp() override { setup_logging(true, file.string()); }
  void TearDown() override { setup_logging(false, (dir.path / "after.log").string()); }
  std::string text() {
    flush_log();
    const auto b = read_bytes(file);
    return std::string(b.begin(), b.end());
  }
};

TEST(Printers, DiscoveryOnPrivateCupsd) {
  REQUIRE_CUPS();
  const std::vector<PrinterInfo> printers = list_printers();
  auto find = [&](const std::string& name) -> const PrinterInfo* {
    for (const auto& p : printers) {
      if (p.nombre == name) return &p;
    }
    return nullptr;
  };
  struct Want {
    const char* nombre;
    bool predeterminada;
    bool termica;
  };
  for (const Want w : {Want{"POS-80", false, true}, Want{"Composer", false, true},
                       Want{"Oficina", true, false}, Want{"PDF-Driver", false, false}}) {
    SCOPED_TRACE(w.nombre);
    const PrinterInfo* p = find(w.nombre);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->predeterminada, w.predeterminada);
    EXPECT_EQ(p->termica, w.termica);
  }
  int defaults = 0;
  for (const auto& p : printers) defaults += p.predeterminada;
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(dump_spaced(to_json(*find("POS-80"))),
            "{\"nombre\": \"POS-80\", \"predeterminada\": false, \"termica\": true}");
}

TEST(Printers, AutomaticChoiceOnPrivateCupsd) {
  REQUIRE_CUPS();
  // lpstat lists Composer before POS-80, and both before the default Oficina in the choice.
  EXPECT_EQ(resolve_printer(""), "Composer");
  EXPECT_EQ(resolve_printer(" \t\n"), "Composer");
  EXPECT_EQ(resolve_printer("  NoExiste  "), "NoExiste");
}

TEST_F(PrintersLog, ListingFailsWithoutLpstat) {
  StandIns bin(/*alone=*/true);
  EXPECT_TRUE(list_printers().empty());
  EXPECT_THAT([] { resolve_printer(""); },
              ThrowsMessage<PrinterError>("No hay impresoras instaladas y no se configuró ninguna"));
  EXPECT_THAT(text(), HasSubstr("WARNING agent.printers: No se pudieron listar las impresoras: "));
  // A configured destination never lists.
  EXPECT_EQ(resolve_printer(" tcp://192.168.1.50:9100 "), "tcp://192.168.1.50:9100");
}

// lpstat's two outputs, each as a stand-in script, and what the listing makes of them.
TEST_F(PrintersLog, CupsListingRules) {
  struct Case {
    const char* what;
    const char* e_script;
    const char* d_script;
    std::vector<std::string> names;
    std::optional<std::string> default_name;
  };
  const Case cases[] = {
      {"both fine",
       "printf 'A\\n  B b \\n\\n\\tC\\n'",
       "echo 'system default destination: B b'",
       {"A", "B b", "C"},
       "B b"},
      {"duplicates kept", "printf 'A\\nA\\n'", "echo 'destino: A'", {"A", "A"}, "A"},
      {"no default set", "echo A", "echo 'no system default destination'", {"A"}, std::nullopt},
      {"default not listed", "echo A", "echo 'system default destination: Z'", {"A"}, std::nullopt},
      {"after the last colon", "echo 'x:y'", "echo 'a: b: x:y'", {"x:y"}, std::nullopt},
      {"last colon, trimmed", "echo 'y'", "printf 'a: b:  y  \\n'", {"y"}, "y"},
      {"lpstat -d fails", "echo A", "echo 'system default destination: A'; exit 1", {"A"}, std::nullopt},
      {"lpstat -e fails", "echo A; exit 1", "echo 'system default destination: A'", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandIns bin;
    bin.add("lpstat",
            std::string("if [ \"$1\" = -e ]; then\n") + c.e_script + "\nelse\n" + c.d_script + "\nfi");
    const PrinterNames got = _list_cups();
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(got.default_name, c.default_name);
  }
  // A non-zero status of lpstat -e is no failure: an empty list without a warning.
  {
    StandIns bin;
    bin.add("lpstat", "exit 1");
    EXPECT_TRUE(list_printers().empty());
  }
  EXPECT_THAT(text(), Not(HasSubstr("No se pudieron listar")));
  // A hanging lpstat -d fails the listing, even after lpstat -e gave names.
  {
    StandIns bin;
    bin.add("lpstat", "if [ \"$1\" = -e ]; then echo A; else exec /bin/sleep 30; fi");
    EXPECT_THAT([] { _list_cups(std::chrono::milliseconds(300)); },
                ThrowsMessage<std::runtime_error>(HasSubstr("'lpstat -d' no respondió")));
  }
}

TEST(Printers, WindowsListingAndChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> printers;
    std::optional<std::string> default_name;
    std::string chosen;
  };
  const Case cases[] = {
      {"thermal wins over the default", {"A", "B", "C-POS"}, "A", "C-POS"},
      {"first of two thermal printers", {"Ticket 1", "Ticket 2"}, "Ticket 2", "Ticket 1"},
      {"default without a thermal one", {"A", "B", "C"}, "B", "B"},
      {"first without thermal or default", {"A", "B"}, std::nullopt, "A"},
      {"default is case-sensitive", {"oficina", "Oficina"}, "Oficina", "Oficina"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWinApi win;
    win.printers = c.printers;
    win.default_name = c.default_name;
    EXPECT_EQ(resolve_printer(Os::windows, win, ""), c.chosen);
  }

  FakeWinApi win;
  win.printers = {"Caja  POS-80 ", "Caja  POS-80 ", "Oficina"};
  win.default_name = "Oficina";
  const auto list = list_printers(Os::windows, win);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].nombre, "Caja  POS-80 ");  // untrimmed, as the spooler names it
  EXPECT_TRUE(list[0].termica && list[1].termica && !list[2].termica);
  EXPECT_TRUE(!list[0].predeterminada && !list[1].predeterminada && list[2].predeterminada);
  EXPECT_THAT(win.calls, ElementsAre("enum_printers", "default_printer"));

  // No default is no failure; a failed enumeration is an empty list.
  win.fail_at = "default_printer";
  EXPECT_EQ(list_printers(Os::windows, win).size(), 3u);
  win.fail_at = "enum_printers";
  EXPECT_TRUE(list_printers(Os::windows, win).empty());
  EXPECT_THAT([&] { resolve_printer(Os::windows, win, ""); },
              ThrowsMessage<PrinterError>("No hay impresoras instaladas y no se configuró ninguna"));

  // A configured printer is returned trimmed without asking the spooler.
  FakeWinApi quiet;
  EXPECT_EQ(resolve_printer(Os::windows, quiet, "  Impresora que no existe "), "Impresora que no existe");
  EXPECT_TRUE(quiet.calls.empty());
}

// ---------------------------------------------------------------- raw channels

TEST(Printers, EmptyDataForEveryForm) {
  TempDir dir;
  const std::string file = (dir.path / "sub" / "t.bin").string();
  for (const std::string& dest : {"file://" + file, std::string("127.0.0.1:9"), std::string("/dev/null"),
                                  std::string("POS-80"), std::string("")}) {
    for (Os os : {Os::linux, Os::windows}) {
      SCOPED_TRACE(dest);
      FakeWinApi win;
      EXPECT_THAT([&] { send_raw(os, win, dest, {}); },
                  ThrowsMessage<PrinterError>("No hay datos para imprimir"));
      EXPECT_TRUE(win.calls.empty());
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / "sub"));
}

TEST(Printers, NetworkFormTable) {
  struct Case {
    const char* destination;
    std::optional<std::string> host;
    long port = 0;
  };
  const Case cases[] = {
      {"192.168.1.50:9100", "192.168.1.50", 9100},
      {"tcp://192.168.1.50:9100", "192.168.1.50", 9100},
      {"printer.local:09100", "printer.local", 9100},
      {"impresora-ñandú_2:9100", "impresora-ñandú_2", 9100},
      {"東京:9100", "東京", 9100},
      {"host:\u0669\u0661\u0660\u0660", "host", 9100},  // Arabic-Indic digits
      {"h:12", "h", 12},
      {"h:99999", "h", 99999},
      {"POS-80:10", "POS-80", 10},
      {"host:1", std::nullopt},
      {"host:123456", std::nullopt},
      {"[::1]:9100", std::nullopt},
      {"::1:9100", std::nullopt},
      {"a/b:9100", std::nullopt},
      {"host :9100", std::nullopt},
      {" host:9100", std::nullopt},
      {"host:9100 ", std::nullopt},
      {"host:9100\n", std::nullopt},
      {"TCP://host:9100", std::nullopt},
      {"tcp://:9100", std::nullopt},
      {":9100", std::nullopt},
      {"x tcp://host:9100", std::nullopt},
      {"host:91a0", std::nullopt},
      {"host:\u00B2\u00B3", std::nullopt},  // superscripts are digits but not decimal
      {"POS-80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto got = _network_form(c.destination);
    ASSERT_EQ(got.has_value(), c.host.has_value());
    if (got) {
      EXPECT_EQ(got->host, *c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

// A loopback listener; reads everything each connection sends unless told not to read.
struct Sink {
  int fd = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::vector<std::uint8_t> received;
  int connections = 0;

  // reset_midway: reads the first RESET_AFTER bytes, then hangs up with a reset (a printer
  // switched off in the middle of a ticket); reset_unread: hangs up so as soon as the first bytes
  // have arrived, reading none (a ticket small enough to leave the sender at once, and not yet
  // acknowledged).
  enum class Mode { read_all, never_read, never_accept, reset_midway, reset_unread };
  static constexpr std::size_t RESET_AFTER = 100000;
  explicit Sink(Mode mode, int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (mode == Mode::never_read) {
      int small = 64 * 1024;  // keep the kernel from swallowing the whole ticket
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (mode == Mode::reset_unread) {
      int tiny = 4096;  // a window smaller than the ticket, so part of it stays unacknowledged
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
      throw std::runtime_error("sink");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (mode == Mode::never_accept) return;
    thread = std::thread([this, mode] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ++connections;
      if (mode == Mode::read_all) {
        char buf[65536];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
      } else if (mode == Mode::reset_midway) {
        char buf[65536];
        for (ssize_t n; received.size() < RESET_AFTER && (n = ::read(c, buf, sizeof buf)) > 0;) {
          received.insert(received.end(), buf, buf + n);
        }
        const linger reset{1, 0};  // closing then sends RST instead of FIN
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else if (mode == Mode::reset_unread) {
        pollfd p{c, POLLIN, 0};
        ::poll(&p, 1, 10000);
        const linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(c);
    });
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Sink() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    join();
    ::close(fd);
  }
};

TEST(Printers, NetworkChannelDeliversBytes) {
  const auto data = every_byte(300000);
  for (const std::string prefix : {"", "tcp://"}) {
    SCOPED_TRACE(prefix);
    Sink sink(Sink::Mode::read_all);
    FakeWinApi win;
    // Also on Windows: the network form comes before the spooler.
    EXPECT_EQ(send_raw(Os::windows, win, prefix + "127.0.0.1:" + std::to_string(sink.port), data),
              "red 127.0.0.1:" + std::to_string(sink.port));
    sink.join();
    EXPECT_EQ(sink.received, data);
    EXPECT_TRUE(win.calls.empty());
  }
  Sink named(Sink::Mode::read_all);
  EXPECT_EQ(send_raw("localhost:" + std::to_string(named.port), bytes_of("\x1b@hola")),
            "red localhost:" + std::to_string(named.port));
  named.join();
  EXPECT_EQ(named.received, bytes_of("\x1b@hola"));
}

TEST(Printers, NetworkChannelFailures) {
  // A port nobody listens on: the listener is closed before the send.
  int port = 0;
  {
    Sink gone(Sink::Mode::never_accept);
    port = gone.port;
  }
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_THAT([&] { send_raw(where, bytes_of("x")); },
              ThrowsMessage<PrinterError>("No se pudo conectar con " + where +
                                          ": conexión rechazada (nada escucha en ese puerto)"));

  // A name no resolver knows; without a resolver to ask, the system can only say it has no answer yet.
  EXPECT_THAT(
      [] { send_raw("tcp://nadie.invalid:9100", bytes_of("x")); },
      ThrowsMessage<PrinterError>(AnyOf(
          StrEq("No se pudo conectar con nadie.invalid:9100: no se encontró ese nombre de equipo"),
          StrEq("No se pudo conectar con nadie.invalid:9100: no se pudo resolver el nombre por ahora"))));
  EXPECT_THAT([] { send_raw("127.0.0.1:70000", bytes_of("x")); },
              ThrowsMessage<PrinterError>(StartsWith("No se pudo conectar con 127.0.0.1:70000: ")));
}

TEST(Printers, NetworkSinkThatNeverReads) {
  Sink sink(Sink::Mode::never_read);
  const auto ticket = every_byte(64 * 1024 * 1024);
  const std::string where = "127.0.0.1:" + std::to_string(sink.port);
  EXPECT_THAT(
      [&] {
        _send_network({"127.0.0.1", sink.port}, ticket, std::chrono::seconds(1), std::chrono::seconds(1));
      },
      ThrowsMessage<PrinterError>("No se pudo conectar con " + where +
                                  ": la impresora aceptó la conexión pero no recibió el ticket en 1 s"));
  EXPECT_EQ(sink.connections, 1);
}

TEST(Printers, NetworkPrinterThatHangsUpMidTicket) {
  struct Case {
    const char* name;
    Sink::Mode mode;
    std::size_t size;
  };
  // While the ticket is still going out, and after it has all left but before the printer has
  // acknowledged it.
  for (const Case& c : {Case{"sending", Sink::Mode::reset_midway, 64u * 1024 * 1024},
                        Case{"unacknowledged", Sink::Mode::reset_unread, 12000}}) {
    SCOPED_TRACE(c.name);
    Sink sink(c.mode);
    const auto ticket = every_byte(c.size);
    const std::string where = "127.0.0.1:" + std::to_string(sink.port);
    EXPECT_THAT([&] { send_raw(where, ticket); },
                ThrowsMessage<PrinterError>("No se pudo conectar con " + where +
                                            ": se cortó la conexión a mitad del ticket"));
    sink.join();
    EXPECT_EQ(sink.connections, 1);
  }
}

TEST(Printers, NetworkConnectThatHangs) {
  // A listener that never accepts, with its queue already full: the next handshake gets no answer.
  Sink sink(Sink::Mode::never_accept, /*backlog=*/0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(sink.port));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string where = "127.0.0.1:" + std::to_string(sink.port);
  EXPECT_THAT(
      [&] {
        _send_network({"127.0.0.1", sink.port}, bytes_of("x"), std::chrono::milliseconds(500),
                      std::chrono::seconds(1));
      },
      ThrowsMessage<PrinterError>("No se pudo conectar con " + where + ": no hubo respuesta en 500 ms"));
  for (int c : fillers) ::close(c);
}

TEST(Printers, FileChannel) {
  TempDir dir;
  const fs::path target = dir.path / "a" / "b" / "c" / "ticket.bin";
  const std::string dest = "file://" + dir.path.string() + "/a//b/./c/ticket.bin";
  const auto first = every_byte(5000);
  EXPECT_EQ(send_raw(dest, first), "archivo " + target.string());
  EXPECT_EQ(read_bytes(target), first);
  // A second job replaces the whole content.
  EXPECT_EQ(send_raw(dest, bytes_of("corto")), "archivo " + target.string());
  EXPECT_EQ(read_bytes(target), bytes_of("corto"));

  // The Windows description uses backslashes; the file is the same.
  FakeWinApi win;
  std::string windows_form = target.string();
  std::replace(windows_form.begin(), windows_form.end(), '/', '\\');
  EXPECT_EQ(send_raw(Os::windows, win, dest, bytes_of("win")), "archivo " + windows_form);
  EXPECT_EQ(read_bytes(target), bytes_of("win"));
  EXPECT_TRUE(win.calls.empty());
}

TEST(Printers, FileChannelWritesTheFileItsDescriptionNames) {
  TempDir dir;
  struct Case {
    std::string tail;     // after the folder, as written in the destination
    fs::path written;     // the file that must hold the ticket
  };
  const std::vector<Case> cases = {
      {"/out/t.bin/", dir.path / "out" / "t.bin"},
      {"/out//u.bin/.", dir.path / "out" / "u.bin"},
      {"/new/./v.bin//", dir.path / "new" / "v.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const std::string dest = "file://" + dir.path.string() + c.tail;
    EXPECT_EQ(send_raw(dest, bytes_of("ticket")), "archivo " + c.written.string());
    EXPECT_TRUE(fs::is_regular_file(c.written));
    EXPECT_EQ(read_bytes(c.written), bytes_of("ticket"));
  }
}

TEST(Printers, FileChannelFailuresAreNotPrinterErrors) {
  TempDir dir;
  write_file(dir.path / "plain", "x");
  for (const std::string& dest : {std::string("file://"), "file://" + dir.path.string(),
                                  "file://" + (dir.path / "plain" / "sub" / "t.bin").string()}) {
    SCOPED_TRACE(dest);
    bool threw = false;
    try {
      send_raw(dest, bytes_of("x"));
    } catch (const PrinterError& e) {
      ADD_FAILURE() << "PrinterError: " << e.what();
      threw = true;
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }
}

TEST(Printers, UsualPathTable) {
  struct Case {
    Os os;
    const char* path;
    const char* usual;
  };
  const Case cases[] = {
      {Os::linux, "/tmp//a/./b/", "/tmp/a/b"},
      {Os::linux, "rel/./x.bin", "rel/x.bin"},
      {Os::linux, "./x.bin", "x.bin"},
      {Os::linux, "a/../b", "a/../b"},
      {Os::linux, ".", "."},
      {Os::linux, "///x", "/x"},
      {Os::linux, "/", "/"},
      {Os::macos, "/Users//ana/t.bin", "/Users/ana/t.bin"},
      {Os::windows, "C:/x//y/./z/", "C:\\x\\y\\z"},
      {Os::windows, "C:\\tickets\\.\\t.bin", "C:\\tickets\\t.bin"},
      {Os::windows, "//srv/share/t.bin", "\\\\srv\\share\\t.bin"},
      {Os::windows, "/tmp/t.bin", "\\tmp\\t.bin"},
      {Os::windows, "tickets/", "tickets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(_usual_path(c.os, c.path), c.usual);
  }
}

TEST(Printers, DeviceChannel) {
  EXPECT_EQ(send_raw("/dev/null", every_byte(1000)), "dispositivo /dev/null");
  FakeWinApi win;
  EXPECT_EQ(send_raw(Os::windows, win, "/dev/null", bytes_of("x")), "dispositivo /dev/null");
  EXPECT_TRUE(win.calls.empty());

  EXPECT_THAT([] { send_raw("/dev/no-such-folder/lp0", bytes_of("x")); },
              ThrowsMessage<PrinterError>(
                  "No se pudo escribir en /dev/no-such-folder/lp0: no existe el dispositivo"));
  if (fs::exists("/dev/full")) {
    EXPECT_THAT(
        [] { send_raw("/dev/full", every_byte(100000)); },
        ThrowsMessage<PrinterError>("No se pudo escribir en /dev/full: no queda espacio en el dispositivo"));
  }
}

TEST(Printers, DeviceChannelNeverMakesTheNode) {
  // An unplugged USB printer: its node is gone from a folder that is there and writable.
  DevShmName gone("lp-missing");
  if (!gone.exists) GTEST_SKIP() << "no /dev/shm";
  for (Os os : {Os::linux, Os::windows}) {
    SCOPED_TRACE(static_cast<int>(os));
    FakeWinApi win;
    EXPECT_THAT([&] { send_raw(os, win, gone.path.string(), bytes_of("ticket")); },
                ThrowsMessage<PrinterError>("No se pudo escribir en " + gone.path.string() +
                                            ": no existe el dispositivo"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone.path))) << "the ticket went into a file of its own";
    EXPECT_TRUE(win.calls.empty());
  }
  // A regular file that is there is written as before: emptied, then the ticket.
  DevShmName plain("plain-file");
  write_file(plain.path, std::string(1000, 'x'));
  EXPECT_EQ(send_raw(plain.path.string(), bytes_of("corto")), "dispositivo " + plain.path.string());
  EXPECT_EQ(read_bytes(plain.path), bytes_of("corto"));
}

// ---------------------------------------------------------------- CUPS raw

TEST_F(PrintersLog, CupsRawBytesArriveUnchanged) {
  REQUIRE_CUPS();
  OwnQueue queue("test-raw-bytes", "raw");
  PrivateTemp tmp;
  const auto data = every_byte(70000);
  EXPECT_EQ(send_raw(queue.name, data), "CUPS 'test-raw-bytes' (raw)");
  EXPECT_EQ(wait_for_output(queue.out, [&](const auto& got) { return got.size() >= data.size(); }), data);
  EXPECT_TRUE(tmp.files().empty());
  EXPECT_THAT(text(), HasSubstr("DEBUG   agent.printers: lp: request id is test-raw-bytes-"));
}

TEST(Printers, CupsLpFailures) {
  REQUIRE_CUPS();
  PrivateTemp tmp;
  EXPECT_THAT([] { send_raw("nosuch", bytes_of("x")); },
              ThrowsMessage<PrinterError>(StartsWith("lp falló para 'nosuch': lp: ")));
  EXPECT_TRUE(tmp.files().empty());
  {
    StandIns bin(/*alone=*/true);
    EXPECT_THAT([] { send_raw("POS-80", bytes_of("x")); },
                ThrowsMessage<PrinterError>("No se encontró el comando 'lp' (CUPS)"));
  }
  EXPECT_TRUE(tmp.files().empty());
  {
    StandIns bin;
    bin.add("lp", "exec /bin/sleep 30");
    EXPECT_THAT([] { _send_raw_cups("POS-80", bytes_of("x"), JOB_NAME, std::chrono::seconds(1)); },
                ThrowsMessage<PrinterError>("'lp' no respondió al enviar a 'POS-80'"));
  }
  EXPECT_TRUE(tmp.files().empty());
  {
    // An lp that is there but can't be started: no PrinterError, and the system's code in words.
    StandIns bin(/*alone=*/true);
    bin.add("lp", "exit 0");
    fs::permissions(bin.dir.path / "lp", fs::perms::owner_read | fs::perms::owner_write);
    if (::access((bin.dir.path / "lp").c_str(), X_OK) != 0) {
      EXPECT_THAT([] { send_raw("POS-80", bytes_of("x")); },
                  ThrowsMessage<std::system_error>("lp: permiso denegado"));
    }
  }
  EXPECT_TRUE(tmp.files().empty());
}

// `lp` as a stand-in that records its arguments and the file it was given.
TEST(Printers, LpCommandLineAndOutcomes) {
  PrivateTemp tmp;
  StandIns bin;
  const fs::path record = bin.dir.path / "args";
  const fs::path copy = bin.dir.path / "file";
  const std::string recorder = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                               "'\neval last=\\${$#}\ncp \"$last\" '" + copy.string() + "'\n";
  bin.add("lp", recorder + "echo 'request id is X-1 (1 file(s))'");

  const auto data = every_byte(1000);
  EXPECT_EQ(send_raw("Caja Principal", data, "Trabajo con espacios"), "CUPS 'Caja Principal' (raw)");
  const auto args = read_bytes(record);
  std::vector<std::string> lines;
  std::istringstream in(std::string(args.begin(), args.end()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              ElementsAre("-d", "Caja Principal", "-t", "Trabajo con espacios", "-o", "raw"));
  const fs::path sent = lines[6];
  EXPECT_EQ(sent.parent_path(), tmp.dir);
  EXPECT_THAT(sent.filename().string(), ::testing::MatchesRegex("mirtaven-ticket-[A-Za-z0-9]{6}\\.bin"));
  EXPECT_EQ(read_bytes(copy), data);
  EXPECT_TRUE(tmp.files().empty());

  struct Case {
    const char* what;
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"stderr wins", "echo salida; echo '  error grave  ' >&2; exit 1", "lp falló para 'P': error grave"},
      {"stdout when stderr is empty", "echo '  solo salida '; exit 2", "lp falló para 'P': solo salida"},
      {"white space only", "echo '   '; echo ' ' >&2; exit 3", "lp falló para 'P': sin detalle"},
      {"no output", "exit 4", "lp falló para 'P': sin detalle"},
      {"killed by a signal", "kill -9 $$", "lp falló para 'P': sin detalle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bin.add("lp", c.script);
    EXPECT_THAT([] { send_raw("P", bytes_of("x")); }, ThrowsMessage<PrinterError>(c.message));
    EXPECT_TRUE(tmp.files().empty());
  }
  // Output that is not text is an internal failure, not a printer's.
  bin.add("lp", "printf '\\377\\376' >&2; exit 1");
  EXPECT_FALSE(is_printer_error([] { send_raw("P", bytes_of("x")); }));
  EXPECT_TRUE(tmp.files().empty());
}

// ---------------------------------------------------------------- driver printing

TEST(Printers, PaperHeightTable) {
  struct Case {
    int w, h, ancho_mm, mm;
  };
  const Case cases[] = {
      {576, 378, 80, 52},      // 52.5 goes to the even 52
      {576, 396, 80, 55},      // 55.0
      {576, 414, 80, 58},      // 57.5 goes to the even 58
      {576, 100, 80, 50},      // 13.9 held at 50
      {576, 32000, 80, 2000},  // 4444 held at 2000
      {384, 1000, 58, 151},    // 151.04
      {576, 14400, 80, 2000},  // exactly 2000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(_paper_height_mm(PageImage{c.w, c.h, {}}, c.ancho_mm), c.mm);
  }
}

TEST(Printers, DriverModeOnPrivateCupsd) {
  REQUIRE_CUPS();
  OwnQueue queue("test-driver-pdf", "pdf");
  PrivateTemp tmp;
  auto complete = [](const std::vector<std::uint8_t>& got) {
    const std::string s(got.begin(), got.end());
    return s.starts_with("%PDF") && s.find("%%EOF", s.size() > 64 ? s.size() - 64 : 0) != std::string::npos;
  };
  // From page images: 576 x 378 at 80 mm is 52.5 mm, printed on 80 x 52 mm (226 x 147 points).
  EXPECT_EQ(print_via_driver(queue.name, {page(576, 378)}, std::nullopt, 80),
            "CUPS 'test-driver-pdf' (driver)");
  wait_for_output(queue.out, complete);
  EXPECT_THAT(run_text({"pdfinfo", queue.out.string()}), HasSubstr("Page size:       226 x 147 pts"));
  EXPECT_TRUE(tmp.files().empty());

  // A source PDF of two pages goes out as it is, on paper from the first page image alone.
  fs::remove(queue.out);
  const auto source = images_to_pdf({page(576, 800), page(576, 300)});
  EXPECT_EQ(print_via_driver(queue.name, {page(576, 1152), page(576, 300)}, source, 58),
            "CUPS 'test-driver-pdf' (driver)");
  wait_for_output(queue.out, complete);
  const std::string info = run_text({"pdfinfo", "-f", "1", "-l", "2", queue.out.string()});
  EXPECT_THAT(info, HasSubstr("Pages:           2"));
  // 58 x 116 mm.
  EXPECT_THAT(info, HasSubstr("Page    1 size:  164 x 328 pts"));
  EXPECT_THAT(info, HasSubstr("Page    2 size:  164 x 328 pts"));
  EXPECT_TRUE(tmp.files().empty());

  EXPECT_THAT([] { print_via_driver("nosuch", {page(576, 400)}, std::nullopt, 80); },
              ThrowsMessage<PrinterError>(StartsWith("lp falló para 'nosuch': lp: ")));
  EXPECT_TRUE(tmp.files().empty());
}

TEST(Printers, DriverModeLpCommandLine) {
  PrivateTemp tmp;
  StandIns bin;
  const fs::path record = bin.dir.path / "args";
  const fs::path copy = bin.dir.path / "file";
  bin.add("lp", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                    "'\neval last=\\${$#}\ncp \"$last\" '" + copy.string() + "'");
  auto args = [&] {
    const auto b = read_bytes(record);
    std::vector<std::string> lines;
    std::istringstream in(std::string(b.begin(), b.end()));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };

  EXPECT_EQ(print_via_driver("Caja 1", {page(576, 100)}, std::nullopt, 80), "CUPS 'Caja 1' (driver)");
  auto a = args();
  ASSERT_EQ(a.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(a.begin(), a.begin() + 8),
              ElementsAre("-d", "Caja 1", "-t", "Ticket Mirtaven", "-o", "media=Custom.80x50mm", "-o",
                          "fit-to-page"));
  EXPECT_EQ(fs::path(a[8]).parent_path(), tmp.dir);
  EXPECT_THAT(fs::path(a[8]).filename().string(), ::testing::MatchesRegex("tmp[A-Za-z0-9]{6}\\.pdf"));
  EXPECT_EQ(read_bytes(copy), images_to_pdf({page(576, 100)}));
  EXPECT_TRUE(tmp.files().empty());

  const auto source = bytes_of("%PDF-1.4 no importa el contenido\n%%EOF\n");
  EXPECT_EQ(print_via_driver("Caja 1", {page(576, 378)}, source, 80, "Otro"), "CUPS 'Caja 1' (driver)");
  a = args();
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[3], "Otro");
  EXPECT_EQ(a[5], "media=Custom.80x52mm");
  EXPECT_THAT(fs::path(a[8]).filename().string(),
              ::testing::MatchesRegex("mirtaven-ticket-[A-Za-z0-9]{6}\\.pdf"));
  EXPECT_EQ(read_bytes(copy), source);
  EXPECT_TRUE(tmp.files().empty());

  bin.add("lp", "exec /bin/sleep 30");
  // The driver path uses lp's own limit; run it through _run_lp's limit with the same arguments.
  EXPECT_THAT(
      [] {
        _run_lp({"lp", "-d", "Caja 1", "x"}, "Caja 1", std::chrono::milliseconds(500));
      },
      ThrowsMessage<PrinterError>("'lp' no respondió al enviar a 'Caja 1'"));
  {
    StandIns none(/*alone=*/true);
    EXPECT_THAT([] { print_via_driver("Caja 1", {page(576, 378)}, std::nullopt, 80); },
                ThrowsMessage<PrinterError>("No se encontró el comando 'lp' (CUPS)"));
  }
  EXPECT_TRUE(tmp.files().empty());
}

}  // namespace
}  // namespace agent
