#include "agent/print/readiness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/print/printers.h"
#include "tests/fake_winapi.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using namespace test;

// A network receipt printer on 127.0.0.1 that answers each real-time status question
// (DLE EOT n) with the byte given for n, and says nothing to questions it has no byte for.
class StatusPrinter {
 public:
  explicit StatusPrinter(std::map<int, std::uint8_t> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~StatusPrinter() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  StatusPrinter(const StatusPrinter&) = delete;
  StatusPrinter& operator=(const StatusPrinter&) = delete;

  std::string destination() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::string where() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::uint8_t> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      std::vector<std::uint8_t> pending;
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (stop_ || ::poll(&q, 1, 20) < 0) break;
        if (q.revents == 0) continue;
        std::uint8_t buf[64];
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        pending.insert(pending.end(), buf, buf + n);
        {
          std::lock_guard lock(mutex_);
          received_.insert(received_.end(), buf, buf + n);
        }
        while (pending.size() >= 3) {
          if (pending[0] == 0x10 && pending[1] == 0x04) {
            if (auto it = answers_.find(pending[2]); it != answers_.end()) ::write(c, &it->second, 1);
            pending.erase(pending.begin(), pending.begin() + 3);
          } else {
            pending.erase(pending.begin());
          }
        }
      }
      ::close(c);
    }
  }

  std::map<int, std::uint8_t> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::uint8_t> received_;
};

TEST(Readiness, ANetworkPrinterTellsItsStateByItsStatusBytes) {
  struct Case {
    std::string name;
    std::map<int, std::uint8_t> answers;
    bool lista;
    std::string detalle;
  };
  const std::vector<Case> cases = {
      {"ready", {{1, 0x12}, {4, 0x12}}, true, "lista"},
      {"roll near its end", {{1, 0x12}, {4, 0x1E}}, true, "lista, papel por acabarse"},
      {"paper out", {{1, 0x12}, {4, 0x72}}, false, "sin papel"},
      {"offline, cover open", {{1, 0x1A}, {2, 0x16}, {4, 0x12}}, false, "fuera de línea: tapa abierta"},
      {"offline, stopped for paper", {{1, 0x1A}, {2, 0x32}, {4, 0x72}}, false, "fuera de línea; sin papel"},
      {"offline, no cause given", {{1, 0x1A}, {4, 0x12}}, false, "fuera de línea"},
      {"no answer", {}, true, "conectada, sin estado"},
  };
  FakeWinApi win;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusPrinter printer(c.answers);
    const Readiness r = check_destination(Os::linux, win, printer.destination(), "escpos");
    EXPECT_EQ(r.canal, "red " + printer.where());
    EXPECT_EQ(r.lista, c.lista);
    EXPECT_TRUE(r.alcanzable);
    EXPECT_EQ(r.detalle, c.detalle);
    const std::vector<std::uint8_t> asked = printer.received();
    ASSERT_GE(asked.size(), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(asked.begin(), asked.begin() + 6),
              (std::vector<std::uint8_t>{0x10, 0x04, 0x01, 0x10, 0x04, 0x04}));
  }
  // Driver mode asks nothing: a connection is all it needs.
  StatusPrinter silent(std::map<int, std::uint8_t>{{1, 0x1A}});
  const Readiness driver = check_destination(Os::linux, win, silent.destination(), "driver");
  EXPECT_TRUE(driver.lista);
  EXPECT_EQ(driver.detalle, "conectada");
}

TEST(Readiness, ARefusedConnectionIsNotReachable) {
  FakeWinApi win;
  const int port = free_port();
  const Readiness r = check_destination(Os::linux, win, "127.0.0.1:" + std::to_string(port), "escpos");
  EXPECT_FALSE(r.lista);
  EXPECT_FALSE(r.alcanzable);
  EXPECT_EQ(r.detalle, "No se pudo conectar con 127.0.0.1:" + std::to_string(port) +
                           ": conexión rechazada (nada escucha en ese puerto)");
}

TEST(Readiness, CupsQueuesAreReadyWhenIdleOrPrintingAndNotWhenDisabled) {
  struct Case {
    std::string name, output;
    bool lista;
    std::string detalle;
  };
  const std::vector<Case> cases = {
      {"idle", "printer POS-80 is idle.  enabled since Thu 24 Dec 2026 10:00:00 AM UTC\n", true, "lista"},
      {"printing", "printer POS-80 now printing POS-80-7.  enabled since Thu 24 Dec 2026 10:00:00 AM UTC\n", true,
       "imprimiendo"},
      {"disabled with a reason",
       "printer POS-80 disabled since Thu 24 Dec 2026 10:00:00 AM UTC -\n\tPaused\n", false, "desactivada: Paused"},
      {"disabled", "printer POS-80 disabled since Thu 24 Dec 2026 10:00:00 AM UTC -\n\treason unknown\n", false,
       "desactivada: reason unknown"},
      {"idle with a message", "printer POS-80 is idle.  enabled since Thu\n\tWaiting for printer to finish.\n", true,
       "lista: Waiting for printer to finish."},
  };
  FakeWinApi win;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns bin;
    TempDir out;
    const std::string args_file = (out.path / "args").string();
    write_file(out.path / "answer", c.output);
    bin.add("lpstat", "echo \"$@\" > '" + args_file + "'\necho \"LC_ALL=$LC_ALL\" >> '" + args_file + "'\ncat '" +
                          (out.path / "answer").string() + "'");
    const Readiness r = check_destination(Os::linux, win, "POS-80", "escpos");
    EXPECT_EQ(r.canal, "CUPS 'POS-80' (raw)");
    EXPECT_EQ(r.lista, c.lista);
    EXPECT_TRUE(r.alcanzable);
    EXPECT_EQ(r.detalle, c.detalle);
    EXPECT_EQ(read_file(args_file), "-p POS-80\nLC_ALL=C\n");
  }
  StandIns bin;
  bin.add("lpstat", "echo 'lpstat: Invalid destination name in list \"Nada\".' >&2\nexit 1");
  const Readiness missing = check_destination(Os::linux, win, "Nada", "driver");
  EXPECT_EQ(missing.canal, "CUPS 'Nada' (driver)");
  EXPECT_FALSE(missing.lista);
  EXPECT_FALSE(missing.alcanzable);
  EXPECT_EQ(missing.detalle,
            "No se encontró la impresora 'Nada' en CUPS: lpstat: Invalid destination name in list \"Nada\".");
}

TEST(Readiness, TheWindowsSpoolersStatusFlagsInWords) {
  struct Case {
    std::uint32_t status;
    bool lista;
    std::string detalle;
  };
  const std::vector<Case> cases = {
      {0, true, "lista"},
      {0x00000400, true, "lista: imprimiendo"},
      {0x00000010, false, "sin papel"},
      {0x00000080, false, "fuera de línea"},
      {0x00400000, false, "tapa abierta"},
      {0x00000001, false, "en pausa"},
      {0x00000008 | 0x00000002, false, "con error, papel atascado"},
      {0x00020000 | 0x00000200, true, "lista: ocupada, poco tóner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detalle);
    FakeWinApi win;
    win.status = c.status;
    const Readiness r = check_destination(Os::windows, win, "POS-80", "escpos");
    EXPECT_EQ(r.canal, "spooler Windows 'POS-80' (RAW)");
    EXPECT_EQ(r.lista, c.lista);
    EXPECT_TRUE(r.alcanzable);
    EXPECT_EQ(r.detalle, c.detalle);
    EXPECT_EQ(win.calls, (std::vector<std::string>{"open_printer", "printer_status", "close_printer"}));
  }
  FakeWinApi missing;
  missing.fail_at = "open_printer";
  const Readiness r = check_destination(Os::windows, missing, "POS-80", "driver");
  EXPECT_EQ(r.canal, "driver Windows 'POS-80' (GDI)");
  EXPECT_FALSE(r.alcanzable);
  EXPECT_EQ(r.detalle, "No se encontró la impresora 'POS-80': no hay ninguna impresora con ese nombre");
  FakeWinApi unreadable;
  unreadable.fail_at = "printer_status";
  const Readiness u = check_destination(Os::windows, unreadable, "POS-80", "escpos");
  EXPECT_FALSE(u.lista);
  EXPECT_EQ(u.detalle,
            "No se pudo leer el estado de la impresora 'POS-80': no hay ninguna impresora con ese nombre");
  EXPECT_EQ(unreadable.calls.back(), "close_printer");
}

TEST(Readiness, AFileWhoseFoldersAreMissingIsReadyWhereTheyCanBeMade) {
  // The file channel makes the missing folders: what counts is the nearest folder that is there.
  FakeWinApi win;
  TempDir tmp;
  write_file(tmp.path / "plain", "x");
  struct Case {
    std::string name;
    std::string path;  // after "file://"
    bool lista;
    bool alcanzable;
    std::string detalle;
  };
  const std::string base = tmp.path.string();
  const std::vector<Case> cases = {
      {"one folder to make", base + "/nuevo/ticket.bin", true, true,
       "la carpeta " + base + "/nuevo se creará en " + base + ", que admite escritura"},
      {"three folders to make", base + "/a/b/c/ticket.bin", true, true,
       "la carpeta " + base + "/a/b/c se creará en " + base + ", que admite escritura"},
      {"below a folder where nothing can be made", "/proc/self/nuevo/ticket.bin", false, true,
       "No se puede escribir en la carpeta /proc/self"},
      {"below a file", base + "/plain/sub/ticket.bin", false, false,
       "No se puede crear la carpeta " + base + "/plain/sub: " + base + "/plain no es una carpeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Readiness r = check_destination(Os::linux, win, "file://" + c.path, "escpos");
    EXPECT_EQ(r.canal, "archivo " + c.path);
    EXPECT_EQ(r.lista, c.lista);
    EXPECT_EQ(r.alcanzable, c.alcanzable);
    EXPECT_EQ(r.detalle, c.detalle);
  }
  // The check makes nothing: the folders come with the first ticket.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1);
  const std::string dest = "file://" + base + "/nuevo/ticket.bin";
  EXPECT_EQ(send_raw(dest, std::vector<std::uint8_t>{0x1B, 0x40}), "archivo " + base + "/nuevo/ticket.bin");
  const Readiness after = check_destination(Os::linux, win, dest, "escpos");
  EXPECT_TRUE(after.lista);
  EXPECT_EQ(after.detalle, "la carpeta " + base + "/nuevo admite escritura");
}

TEST(Readiness, FilesNeedAWritableFolderAndDevicesAnOpenNode) {
  FakeWinApi win;
  TempDir tmp;
  const Readiness ok = check_destination(Os::linux, win, "file://" + (tmp.path / "ticket.bin").string(), "escpos");
  EXPECT_TRUE(ok.lista);
  EXPECT_EQ(ok.canal, "archivo " + (tmp.path / "ticket.bin").string());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "the check leaves nothing behind";
  // A folder where nothing can be made, even by root.
  const Readiness closed = check_destination(Os::linux, win, "file:///proc/self/ticket.bin", "escpos");
  EXPECT_FALSE(closed.lista);
  EXPECT_EQ(closed.detalle, "No se puede escribir en la carpeta /proc/self");

  const Readiness device = check_destination(Os::linux, win, "/dev/null", "escpos");
  EXPECT_TRUE(device.lista);
  EXPECT_EQ(device.canal, "dispositivo /dev/null");
  EXPECT_EQ(device.detalle, "disponible, sin estado");
  const Readiness gone = check_destination(Os::linux, win, "/dev/usb/lp-que-no-existe", "escpos");
  EXPECT_FALSE(gone.alcanzable);
  EXPECT_EQ(gone.detalle, "No existe el dispositivo /dev/usb/lp-que-no-existe");
}

}  // namespace
}  // namespace agent
