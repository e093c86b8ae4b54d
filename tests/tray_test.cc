// The tray: the icon's pixels, the menu as built, and its actions run as clicks with the real
// print jobs behind them (file, FIFO, device and loopback TCP destinations, the private cupsd).
#include "agent/app/tray.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/settings/config.h"
#include "agent/jobs/jobs.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/http/server.h"
#include "tests/build_paths.h"
#include "tests/test_util.h"
#include "tests/tray_harness.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace test;

constexpr auto PATIENCE = 60s;  // upper bound for a job to finish; never reached when all is well

// A data folder of its own with agent.log in it, the offscreen platform, and settings whose
// destination each test chooses.
class TrayFixture : public ::testing::Test {
 protected:
  TrayFixture()
      : data_env_("MIRTAVEN_PRINT_AGENT_DIR", dir_.path.string()),
        platform_env_("QT_QPA_PLATFORM", "offscreen") {
    setup_logging(false, log_path());
  }

  std::shared_ptr<AgentState> state_with(const std::string& impresora) {
    Config cfg;
    cfg.impresora = impresora;
    return std::make_shared<AgentState>(cfg);
  }

  std::string log_text() {
    flush_log();
    return read_file(dir_.path / "agent.log");
  }
  bool log_has(const std::string& text) { return log_text().find(text) != std::string::npos; }

  TempDir dir_;
  ScopedEnv data_env_;
  ScopedEnv platform_env_;
};

using Tray = TrayFixture;

// ---------------------------------------------------------------------------------------------
// Icon pixels

struct Px {
  int r, g, b, a;
  bool operator==(const Px&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}
constexpr Px CLEAR{0, 0, 0, 0};
constexpr Px DARK{15, 27, 61, 255};
constexpr Px BLUE{31, 94, 255, 255};
constexpr Px WHITE{255, 255, 255, 255};

Px pixel(const IconImage& img, int x, int y) {
  const std::uint8_t* p = &img.rgba.at((static_cast<std::size_t>(y) * img.size + x) * 4);
  return {p[0], p[1], p[2], p[3]};
}

struct PixelCase {
  int x, y;
  Px colour;
  const char* what;
};

void expect_pixels(const IconImage& img, const std::vector<PixelCase>& cases) {
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
    EXPECT_EQ(pixel(img, c.x, c.y), c.colour);
  }
}

// Length of the run of `colour` in row y that contains x.
int run_length(const IconImage& img, int x, int y, Px colour) {
  if (!(pixel(img, x, y) == colour)) return 0;
  int left = x, right = x;
  while (left > 0 && pixel(img, left - 1, y) == colour) --left;
  while (right + 1 < img.size && pixel(img, right + 1, y) == colour) ++right;
  return right - left + 1;
}

TEST_F(Tray, IconAt64ShowsThePrinterShapesInOrder) {
  const IconImage img = make_icon_image();
  ASSERT_EQ(img.size, 64);
  ASSERT_EQ(img.rgba.size(), 64u * 64u * 4u);
  expect_pixels(img, {
                         {0, 0, CLEAR, "corner outside the tile"},
                         {63, 0, CLEAR, "corner outside the tile"},
                         {0, 63, CLEAR, "corner outside the tile"},
                         {63, 63, CLEAR, "corner outside the tile"},
                         {2, 2, CLEAR, "tile corner cut by its radius"},
                         {62, 62, CLEAR, "tile corner cut by its radius"},
                         {1, 30, CLEAR, "left of the tile"},
                         {2, 30, DARK, "tile's left edge (corners inclusive)"},
                         {62, 30, DARK, "tile's right edge"},
                         {63, 30, CLEAR, "right of the tile"},
                         {5, 30, DARK, "tile"},
                         {30, 2, DARK, "tile's top edge"},
                         {6, 6, CLEAR, "outside the curve of the tile's corner"},
                         {7, 7, DARK, "inside the curve of the tile's corner"},
                         {20, 10, WHITE, "sheet's first corner"},
                         {44, 10, WHITE, "sheet's second corner"},
                         {19, 10, DARK, "left of the sheet"},
                         {45, 10, DARK, "right of the sheet"},
                         {32, 9, DARK, "above the sheet"},
                         {32, 15, WHITE, "sheet"},
                         {32, 25, BLUE, "body over the sheet's lower part"},
                         {12, 30, BLUE, "body"},
                         {50, 40, BLUE, "body"},
                         {10, 24, DARK, "body corner cut by its radius"},
                         {54, 44, DARK, "body corner cut by its radius"},
                         {10, 34, BLUE, "body's left edge"},
                         {9, 34, DARK, "left of the body"},
                         {32, 40, WHITE, "ticket over the body"},
                         {32, 52, WHITE, "ticket below the body"},
                         {20, 54, WHITE, "ticket's last corner"},
                         {32, 55, DARK, "below the ticket"},
                         {19, 50, DARK, "left of the ticket"},
                         {30, 44, DARK, "first text line"},
                         {24, 44, DARK, "first text line's start"},
                         {40, 44, DARK, "first text line's end"},
                         {41, 44, WHITE, "after the first text line"},
                         {23, 44, WHITE, "before the first text line"},
                         {30, 49, DARK, "second text line"},
                         {36, 49, DARK, "second text line's end"},
                         {37, 49, WHITE, "after the second, shorter line"},
                         {38, 49, WHITE, "after the second, shorter line"},
                         {30, 47, WHITE, "between the text lines"},
                     });
  EXPECT_EQ(run_length(img, 30, 44, DARK), 17);
  EXPECT_EQ(run_length(img, 30, 49, DARK), 13);
}

TEST_F(Tray, IconScalesCoordinatesRadiiAndLineWidths) {
  struct Case {
    int size;
    std::vector<PixelCase> pixels;
    int first_line, second_line;  // lengths of the two text lines
  };
  const std::vector<Case> cases = {
      {32,
       {
           {0, 0, CLEAR, "corner"},
           {1, 1, CLEAR, "tile corner cut by its radius"},
           {0, 15, CLEAR, "left of the tile"},
           {1, 15, DARK, "tile's left edge"},
           {31, 15, DARK, "tile's right edge"},
           {3, 15, DARK, "tile"},
           {16, 8, WHITE, "sheet"},
           {9, 8, DARK, "left of the sheet"},
           {6, 15, BLUE, "body"},
           {16, 25, WHITE, "ticket"},
           {16, 22, DARK, "first text line"},
           {16, 24, DARK, "second text line"},
           {19, 24, WHITE, "after the second, shorter line"},
       },
       9,
       7},
      {128,
       {
           {0, 0, CLEAR, "corner"},
           {4, 4, CLEAR, "tile corner cut by its radius"},
           {3, 60, CLEAR, "left of the tile"},
           {4, 60, DARK, "tile's left edge"},
           {10, 60, DARK, "tile"},
           {124, 60, DARK, "tile's right edge"},
           {125, 60, CLEAR, "right of the tile"},
           {64, 30, WHITE, "sheet"},
           {39, 30, DARK, "left of the sheet"},
           {24, 60, BLUE, "body"},
           {20, 48, DARK, "body corner cut by its radius"},
           {64, 100, WHITE, "ticket"},
           {64, 88, DARK, "first text line"},
           {64, 98, DARK, "second text line"},
           {76, 98, WHITE, "after the second, shorter line"},
       },
       33,
       25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const IconImage img = make_icon_image(c.size);
    ASSERT_EQ(img.size, c.size);
    ASSERT_EQ(img.rgba.size(), static_cast<std::size_t>(c.size) * c.size * 4);
    expect_pixels(img, c.pixels);
    const int first_y = c.size == 32 ? 22 : 88, second_y = c.size == 32 ? 24 : 98;
    EXPECT_EQ(run_length(img, c.size / 2, first_y, DARK), c.first_line);
    EXPECT_EQ(run_length(img, c.size / 2, second_y, DARK), c.second_line);
  }
}

// The icon files that the packages carry (the .exe's and the installer's, the menu entry's) are
// the tray's drawing: make-icons writes them anew and they must not differ.
TEST_F(Tray, PackagedIconFilesAreTheTraysDrawing) {
  const test::TempDir out("mirtaven-icons-");
  const ProcessResult r = run_process({agent::test::make_icons_exe(), out.path.string()}, std::chrono::seconds(60));
  ASSERT_EQ(ProcessResult::Outcome::exited, r.outcome);
  ASSERT_EQ(0, r.status) << r.err;
  for (const char* name : {"mirtaven-print-agent.ico", "mirtaven-print-agent.png"}) {
    SCOPED_TRACE(name);
    const auto made = test::read_bytes(out.path / name);
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(made == test::read_bytes(std::filesystem::path(agent::test::packaging_dir()) / name))
        << "run: make-icons packaging";
  }
  // The .ico holds the sizes Windows asks for, the largest as 0 (256).
  const auto ico = test::read_bytes(out.path / "mirtaven-print-agent.ico");
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(6, ico[4] | ico[5] << 8);
  std::vector<int> sizes;
  for (int i = 0; i < 6; ++i) sizes.push_back(ico[6 + 16 * i]);
  EXPECT_EQ((std::vector<int>{16, 24, 32, 48, 64, 0}), sizes);
}

// The text lines are the whole part of 2 x scale thick, at least 1: count the dark rows where
// the column crosses the white ticket.
TEST_F(Tray, TextLinesAreTwiceTheScaleThick) {
  struct Case {
    int size;
    int width;
  };
  for (const Case& c : std::vector<Case>{{16, 1}, {32, 1}, {48, 1}, {64, 2}, {96, 3}, {128, 4}, {256, 8}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const IconImage img = make_icon_image(c.size);
    const int x = c.size * 28 / 64;  // crosses both text lines
    int dark_rows = 0;
    for (int y = c.size * 38 / 64; y < c.size * 56 / 64; ++y) {
      if (pixel(img, x, y) == DARK && pixel(img, c.size * 21 / 64, y) == WHITE) ++dark_rows;
    }
    EXPECT_EQ(dark_rows, 2 * c.width);
  }
}

TEST_F(Tray, IconSizeMustBePositive) {
  EXPECT_THROW(make_icon_image(0), std::invalid_argument);
  EXPECT_THROW(make_icon_image(-64), std::invalid_argument);
  EXPECT_EQ(make_icon_image(1).rgba.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// The menu and its actions

TEST_F(Tray, MenuHasTheNineItemsInOrder) {
  TrayHarness tray(state_with(""), 9876, [] {});
  const std::vector<TrayMenuEntry> menu = tray.menu();
  struct Row {
    std::string label;
    bool enabled, separator, is_default;
  };
  const std::vector<Row> expected = {
      {"Mirtaven Print Agent v1.0.0 \xC2\xB7 puerto 9876", false, false, false},
      {"", true, true, false},
      {"Abrir configuración", true, false, true},
      {"Imprimir ticket de prueba", true, false, false},
      {"Reimprimir último ticket", true, false, false},
      {"Abrir gaveta", true, false, false},
      {"Ver registro (log)", true, false, false},
      {"", true, true, false},
      {"Salir", true, false, false},
  };
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i + 1) + " " + expected[i].label);
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].separator, expected[i].separator);
    if (!expected[i].separator) {
      EXPECT_EQ(menu[i].enabled, expected[i].enabled);
    }
    EXPECT_EQ(menu[i].is_default, expected[i].is_default);
  }
  // The disabled title can't be clicked.
  EXPECT_THROW(tray.trigger(menu[0].label), std::invalid_argument);
}

TEST_F(Tray, IconCarriesTheDrawnImageTheIdentityAndTheTitleAsTooltip) {
  TrayHarness tray(state_with(""), 9876, [] {});
  EXPECT_EQ(tray.identity(), "Mirtaven Print Agent");
  EXPECT_EQ(tray.tooltip(), "Mirtaven Print Agent");
  EXPECT_TRUE(tray.icon_visible());
  const IconImage shown = tray.icon_pixels();
  const IconImage drawn = make_icon_image(64);
  ASSERT_EQ(shown.size, 64);
  EXPECT_TRUE(shown.rgba == drawn.rgba) << "the icon's pixels differ from make_icon_image(64)";
}

// Qt adopts the environment's locale for the whole C library when it starts; the agent's number
// formatting and system error texts must not change with the tray.
TEST_F(Tray, StartingTheTrayLeavesTheProcessLocaleAlone) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ScopedEnv lc_all("LC_ALL", "C.UTF-8");
  ASSERT_NE(before, "C.UTF-8") << "the test needs a process locale other than the environment's";
  TrayHarness tray(state_with(""), 9876, [] {});
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST_F(Tray, ConfigurationOpensFromTheItemAndFromAClickOnTheIcon) {
  TrayHarness tray(state_with(""), 9876, [] {});
  tray.trigger("Abrir configuración");
  tray.click_icon();
  EXPECT_THAT(tray.opened_urls(), ElementsAre("http://localhost:9876/", "http://localhost:9876/"));
  // Opening the page logs nothing.
  EXPECT_THAT(log_text(), Not(HasSubstr("agent.tray")));
}

TEST_F(Tray, MenuKeepsThePortOfTheListenersAfterASettingsChange) {
  auto state = state_with("");
  TrayHarness tray(state, 18080, [] {});
  state->update(Json{{"puerto", 9999}});
  ASSERT_EQ(state->cfg().puerto, 9999);
  EXPECT_EQ(tray.menu().at(0).label, "Mirtaven Print Agent v1.0.0 \xC2\xB7 puerto 18080");
  tray.trigger("Abrir configuración");
  EXPECT_THAT(tray.opened_urls(), ElementsAre("http://localhost:18080/"));
}

TEST_F(Tray, TestTicketPrintsToTheDestinationAndNotifiesIt) {
  const std::string destination = "file://" + (dir_.path / "salida" / "ticket.bin").string();
  const auto state = state_with(destination);
  TrayHarness tray(state, 9876, [] {});
  tray.trigger("Imprimir ticket de prueba");
  ASSERT_TRUE(tray.wait_until([&] { return !tray.notifications().empty(); }, PATIENCE));
  EXPECT_THAT(tray.notifications(), ElementsAre("Ticket de prueba enviado a " + destination));
  const std::string ticket = read_file(dir_.path / "salida" / "ticket.bin");
  ASSERT_GE(ticket.size(), 2u);
  EXPECT_EQ(ticket.substr(0, 2), "\x1B\x40");  // ESC @ opens every ticket
  ASSERT_TRUE(state->last_job().has_value());
  EXPECT_EQ(state->last_job()->tipo, "prueba");
  EXPECT_THAT(log_text(), Not(HasSubstr("falló")));
}

// "Reimprimir último ticket" sends the newest kept ticket's bytes again to where it went, and
// says so; with none kept it says that instead. A test ticket is not kept, so it is never the one.
TEST_F(Tray, ReprintSendsTheLastKeptTicketAgainAndNotifiesIt) {
  const fs::path first = dir_.path / "caja" / "ticket.bin";
  const auto state = state_with("file://" + first.string());
  {
    TrayHarness tray(state, 9876, [] {});
    tray.trigger("Reimprimir último ticket");
    ASSERT_TRUE(tray.wait_until([&] { return !tray.notifications().empty(); }, PATIENCE));
    const std::string message = "No hay ningún ticket guardado para reimprimir";
    EXPECT_THAT(tray.notifications(), ElementsAre("No se pudo reimprimir: " + message));
    EXPECT_TRUE(log_has("ERROR   agent.tray: Reimpresión desde bandeja falló: " + message)) << log_text();
  }
  const JobResult printed =
      imprimir(*state, Json{{"archivo", "data:text/plain;base64,VE9UQUwgMTIsNTA="}}, state->cfg());
  const std::string ticket = read_file(first);
  ASSERT_GE(ticket.size(), 2u);
  // The printer changes, the test ticket prints after it: the reprint still goes where the ticket
  // went, with what it sent.
  const fs::path second = dir_.path / "barra" / "ticket.bin";
  state->update(Json{{"impresora", "file://" + second.string()}});
  prueba(*state, state->cfg());
  fs::remove(first);
  TrayHarness tray(state, 9876, [] {});
  tray.trigger("Reimprimir último ticket");
  ASSERT_TRUE(tray.wait_until([&] { return !tray.notifications().empty(); }, PATIENCE));
  EXPECT_THAT(tray.notifications(), ElementsAre("Último ticket reimpreso en " + printed.impresora));
  EXPECT_EQ(read_file(first), ticket);
  const Json newest = state->history().newest_first().at(0);
  EXPECT_EQ(newest["reimpresion_de"], 1);
  EXPECT_EQ(newest["n"], 3);
  EXPECT_EQ(newest["tipo"], "text");
}

// "Abrir gaveta" sends the drawer pulse alone to the settings' printer, notifies it, and leaves the
// last job alone; in driver mode it is refused with the route's message.
TEST_F(Tray, DrawerOpensOnTheDestinationAndNotifiesIt) {
  const fs::path file = dir_.path / "cajon" / "pulso.bin";
  const std::string destination = "file://" + file.string();
  const auto state = state_with(destination);
  TrayHarness tray(state, 9876, [] {});
  tray.trigger("Abrir gaveta");
  ASSERT_TRUE(tray.wait_until([&] { return !tray.notifications().empty(); }, PATIENCE));
  EXPECT_THAT(tray.notifications(), ElementsAre("Gaveta abierta en " + destination));
  EXPECT_EQ(read_file(file), std::string("\x1B\x40\x1B\x70\x00\x19\xFA", 7));
  // Not a ticket: there is still no last job.
  EXPECT_FALSE(state->last_job().has_value());

  auto driver = state_with(destination);
  driver->update(Json{{"modo", "driver"}});
  TrayHarness refused(driver, 9876, [] {});
  refused.trigger("Abrir gaveta");
  ASSERT_TRUE(refused.wait_until([&] { return !refused.notifications().empty(); }, PATIENCE));
  const std::string message = "La gaveta solo se abre con una impresora en modo ESC/POS";
  EXPECT_THAT(refused.notifications(), ElementsAre("No se pudo abrir la gaveta: " + message));
  EXPECT_TRUE(log_has("ERROR   agent.tray: Gaveta desde bandeja falló: " + message)) << log_text();
}

// The click returns while the job still waits for its destination: the destination is a FIFO,
// whose writer blocks until the test opens it for reading, which the test does only after the
// click has returned. A rescue opens it after PATIENCE so that a blocking click ends as a failure.
TEST_F(Tray, TestTicketRunsOnItsOwnThread) {
  const fs::path fifo = dir_.path / "ticket.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TrayHarness tray(state_with("file://" + fifo.string()), 9876, [] {});

  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> rescued{false};
  std::thread rescue([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, PATIENCE, [&] { return finished; })) return;
    rescued = true;
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    char buf[65536];
    for (int i = 0; i < 100 && fd >= 0; ++i) {
      if (::read(fd, buf, sizeof buf) <= 0) std::this_thread::sleep_for(10ms);
    }
    if (fd >= 0) ::close(fd);
  });

  tray.trigger("Imprimir ticket de prueba");
  const bool returned_first = !rescued;
  std::string ticket;
  int fd = ::open(fifo.c_str(), O_RDONLY);  // waits for the job's thread to open its end
  if (fd >= 0) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) ticket.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  const bool notified = tray.wait_until([&] { return !tray.notifications().empty(); }, PATIENCE);
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  rescue.join();

  EXPECT_TRUE(returned_first) << "the click waited for the printer";
  EXPECT_FALSE(rescued);
  ASSERT_GE(ticket.size(), 2u);
  EXPECT_EQ(ticket.substr(0, 2), "\x1B\x40");
  ASSERT_TRUE(notified);
  EXPECT_THAT(tray.notifications(), ElementsAre("Ticket de prueba enviado a file://" + fifo.string()));
}

// Each failure gives the ERROR line and a notification with the same message.
TEST_F(Tray, FailedTestTicketIsLoggedAndNotified) {
  struct Case {
    const char* what;
    std::string impresora;
    std::optional<std::string> cups_server;
    std::string message_start;  // the error's message, or its beginning
  };
  const std::vector<Case> cases = {
      {"no printer configured and none installed", "", (dir_.path / "no-cupsd.sock").string(),
       "No hay impresoras instaladas y no se configuró ninguna"},
      {"device that can't be written", "/dev/mirtaven-no-such-dir/lp0", std::nullopt,
       "No se pudo escribir en /dev/mirtaven-no-such-dir/lp0: "},
      {"file below a regular file", "file://" + (dir_.path / "agent.log" / "ticket.bin").string(),
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScopedEnv> cups;
    if (c.cups_server) cups.emplace("CUPS_SERVER", *c.cups_server);
    TrayHarness tray(state_with(c.impresora), 9876, [] {});
    tray.trigger("Imprimir ticket de prueba");
    ASSERT_TRUE(tray.wait_until([&] { return !tray.notifications().empty(); }, PATIENCE));
    ASSERT_EQ(tray.notifications().size(), 1u);
    const std::string notification = tray.notifications()[0];
    const std::string prefix = "No se pudo imprimir: ";
    ASSERT_THAT(notification, StartsWith(prefix + c.message_start));
    const std::string message = notification.substr(prefix.size());
    EXPECT_FALSE(message.empty());
    EXPECT_THAT(log_text(), HasSubstr("ERROR   agent.tray: Prueba desde bandeja falló: " + message + "\n"));
  }
}

// Two quick clicks: two tickets reach a loopback printer, one connection each, and two
// notifications follow.
TEST_F(Tray, TwoQuickClicksPrintTwoTickets) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  std::vector<std::string> received;
  std::thread printer([&] {
    for (int i = 0; i < 2; ++i) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(PATIENCE).count())) != 1) return;
      int c = ::accept(server, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[65536];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
      ::close(c);
      received.push_back(data);
    }
  });

  const std::string destination = "127.0.0.1:" + std::to_string(port);
  TrayHarness tray(state_with(destination), 9876, [] {});
  tray.trigger("Imprimir ticket de prueba");
  tray.trigger("Imprimir ticket de prueba");
  const bool both = tray.wait_until([&] { return tray.notifications().size() >= 2; }, PATIENCE);
  printer.join();
  ::close(server);

  ASSERT_TRUE(both);
  const std::string sent = "Ticket de prueba enviado a " + destination;
  EXPECT_THAT(tray.notifications(), ElementsAre(sent, sent));
  ASSERT_EQ(received.size(), 2u);
  for (const std::string& ticket : received) {
    ASSERT_GE(ticket.size(), 2u);
    EXPECT_EQ(ticket.substr(0, 2), "\x1B\x40");
  }
  EXPECT_EQ(received[0].size(), received[1].size());
}

TEST_F(Tray, LogOpensWithTheDefaultApplication) {
  // A stand-in for xdg-open that records what it was asked to open.
  const fs::path bin = dir_.path / "bin";
  fs::create_directories(bin);
  const fs::path opened = dir_.path / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" << opened.string() << ".tmp'\nmv '" << opened.string()
           << ".tmp' '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path_env("PATH", bin.string() + ":/usr/bin:/bin");

  TrayHarness tray(state_with(""), 9876, [] {});
  tray.trigger("Ver registro (log)");
  ASSERT_TRUE(tray.wait_until([&] { return fs::exists(opened); }, PATIENCE));
  EXPECT_EQ(read_file(opened), (dir_.path / "agent.log").string() + "\n");
  EXPECT_THAT(log_text(), Not(HasSubstr("No se pudo abrir")));
}

TEST_F(Tray, LogWithoutXdgOpenGivesTheWarningAndGoesOn) {
  const fs::path empty = dir_.path / "empty-bin";
  fs::create_directories(empty);
  ScopedEnv path_env("PATH", empty.string());

  TrayHarness tray(state_with(""), 9876, [] {});
  tray.trigger("Ver registro (log)");
  const std::string warning =
      "WARNING agent.tray: No se pudo abrir " + (dir_.path / "agent.log").string() + ": ";
  const std::string log = log_text();
  ASSERT_THAT(log, HasSubstr(warning));
  const std::string rest = log.substr(log.find(warning) + warning.size());
  EXPECT_NE(rest.substr(0, rest.find('\n')), "") << "the warning names the failure";
  // The tray is still there and working.
  EXPECT_TRUE(tray.icon_visible());
  tray.trigger("Abrir configuración");
  EXPECT_EQ(tray.opened_urls().size(), 1u);
}

TEST_F(Tray, QuitLogsCallsShutdownHidesTheIconAndEndsTheLoop) {
  int calls = 0;
  bool logged_before_call = false;
  TrayHarness tray(state_with(""), 9876, [&] {
    ++calls;
    logged_before_call = log_has("INFO    agent.tray: Cierre solicitado desde la bandeja");
  });
  ASSERT_TRUE(tray.icon_visible());
  tray.trigger("Salir");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logged_before_call);
  EXPECT_FALSE(tray.icon_visible());
  EXPECT_TRUE(tray.run_loop(PATIENCE)) << "the loop did not end";
}

TEST_F(Tray, QuitStopsTheIconEvenWhenShutdownFails) {
  TrayHarness tray(state_with(""), 9876, [] { throw std::runtime_error("listener roto"); });
  EXPECT_NO_THROW(tray.trigger("Salir"));
  EXPECT_FALSE(tray.icon_visible());
  EXPECT_TRUE(tray.run_loop(PATIENCE)) << "the loop did not end";
  EXPECT_THAT(log_text(),
              HasSubstr("ERROR   agent.tray: Error al detener el agente desde la bandeja: listener roto"));
}

TEST_F(Tray, StopTrayFromAnotherThreadEndsTheLoop) {
  TrayHarness tray(state_with(""), 9876, [] {});
  std::thread signal_reaction([] {
    std::this_thread::sleep_for(100ms);
    stop_tray();
  });
  const bool ended = tray.run_loop(PATIENCE);
  signal_reaction.join();
  EXPECT_TRUE(ended) << "stop_tray did not end the loop";
  // A stop asked for before the loop runs ends it as soon as it starts.
  stop_tray();
  EXPECT_TRUE(tray.run_loop(PATIENCE));
}

TEST_F(Tray, StopTrayWithoutALoopDoesNothing) {
  stop_tray();  // no tray loop runs
  TrayHarness tray(state_with(""), 9876, [] {});
  // The earlier call left nothing behind: this loop runs until its limit.
  EXPECT_FALSE(tray.run_loop(300ms));
}

}  // namespace
}  // namespace agent
