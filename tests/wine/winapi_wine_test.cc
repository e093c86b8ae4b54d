// The Windows layer against real Windows services (Wine, with the private cupsd behind its
// spooler): the spooler's printer list, a RAW document that must arrive byte-exact in a raw
// queue's file, a page image printed through GDI, the refusal of an unknown printer, and the
// Windows os.h (processes, temporary files, the TCP client).
//
//   winapi_wine_test RAW_QUEUE RAW_OUT GDI_QUEUE GDI_OUT DEFAULT_QUEUE
//
// RAW_OUT and GDI_OUT are the queues' output files as host paths (reached through Wine's Z:).
// Prints one line per check; the exit status is the number of failed checks.
// Winsock comes before <windows.h>, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/os/os.h"
#include "agent/print/printers.h"
#include "agent/os/winapi.h"

namespace {

using namespace agent;

int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string windows_path(std::string host_path) {
  std::replace(host_path.begin(), host_path.end(), '/', '\\');
  return "Z:" + host_path;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The spooler hands the job to CUPS, which writes the queue's file a little later.
template <typename Ready>
std::vector<std::uint8_t> wait_for(const std::string& path, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::uint8_t> got;
  while (std::chrono::steady_clock::now() < until) {
    got = read_file(path);
    if (ready(got)) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

std::vector<std::uint8_t> every_byte(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
  return v;
}

void spooler_checks(WinApi& win, const std::string& raw_queue, const std::string& raw_out,
                    const std::string& gdi_queue, const std::string& gdi_out,
                    const std::string& default_queue) {
  const PrinterNames names = _list_windows(win);
  std::string listed;
  for (const auto& n : names.names) listed += (listed.empty() ? "" : ", ") + n;
  auto has = [&](const std::string& n) {
    return std::find(names.names.begin(), names.names.end(), n) != names.names.end();
  };
  check(has(raw_queue) && has(gdi_queue) && has(default_queue), "the spooler lists the CUPS queues", listed);
  check(names.default_name == default_queue, "the default printer is the CUPS default",
        names.default_name.value_or("(none)"));

  const auto ticket = every_byte(100000);
  try {
    _send_raw_windows(win, raw_queue, ticket, JOB_NAME);
    const auto got =
        wait_for(windows_path(raw_out), [&](const auto& b) { return b.size() >= ticket.size(); });
    check(got == ticket, "a RAW document arrives byte-exact", std::to_string(got.size()) + " bytes");
  } catch (const std::exception& e) {
    check(false, "a RAW document arrives byte-exact", e.what());
  }

  const std::string unknown = "Impresora Inexistente";
  try {
    _send_raw_windows(win, unknown, ticket, JOB_NAME);
    check(false, "an unknown printer is refused", "no error");
  } catch (const PrinterError& e) {
    const std::string want =
        "No se encontró la impresora '" + unknown + "': no hay ninguna impresora con ese nombre";
    check(e.what() == want, "an unknown printer is refused", e.what());
  }

  // A page image through GDI: Wine's PostScript driver renders it and the queue receives the job.
  PageImage img{576, 300, std::vector<std::uint8_t>(576 * 300, 255)};
  for (int y = 100; y < 200; ++y) std::fill_n(img.pixels.begin() + y * 576, 576, 0);
  try {
    _print_gdi_windows(win, gdi_queue, {img}, JOB_NAME);
    const auto got = wait_for(windows_path(gdi_out), [](const auto& b) {
      const std::string s(b.begin(), b.end());
      return s.find("%%EOF") != std::string::npos;
    });
    const std::string head(got.begin(), got.begin() + std::min<std::size_t>(got.size(), 4));
    check(head == "%PDF", "a page image prints through GDI", std::to_string(got.size()) + " bytes of PDF");
  } catch (const std::exception& e) {
    check(false, "a page image prints through GDI", e.what());
  }
  try {
    _print_gdi_windows(win, unknown, {img}, JOB_NAME);
    check(false, "GDI refuses an unknown printer", "no error");
  } catch (const PrinterError& e) {
    check(std::string(e.what()) ==
              "No se pudo abrir el driver de '" + unknown + "': no hay ninguna impresora con ese nombre",
          "GDI refuses an unknown printer", e.what());
  }
}

void os_checks(int closed_port) {
  check(os_name() == "Windows" && current_os() == Os::windows, "os_name", os_name());
  check(!os_release().empty(), "os_release", os_release());
  check(!home_dir().empty(), "home_dir", home_dir());

  const ProcessResult r =
      run_process({"cmd", "/c", "echo hola& echo aviso 1>&2& exit /b 3"}, std::chrono::seconds(20));
  check(r.outcome == ProcessResult::Outcome::exited && r.status == 3 && r.out.starts_with("hola") &&
            r.err.starts_with("aviso"),
        "run_process: status and both streams",
        "status " + std::to_string(r.status) + ", out '" + r.out + "'");
  // An endless loop is ended at the limit, with the whole job of processes it belongs to.
  const auto t0 = std::chrono::steady_clock::now();
  const ProcessResult loop =
      run_process({"cmd", "/c", "for /l %i in (1,0,2) do @rem"}, std::chrono::seconds(1));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  check(loop.outcome == ProcessResult::Outcome::timed_out, "run_process: the time limit",
        "returned after " + std::to_string(ms.count()) + " ms");
  check(run_process({"mirtaven-no-such-program"}, std::chrono::seconds(5)).outcome ==
            ProcessResult::Outcome::missing,
        "run_process: a missing program");
  check(start_detached({"mirtaven-no-such-program"}).has_value(), "start_detached: a missing program");

  const auto data = every_byte(5000);
  const std::string tmp = write_temp_file("mirtaven-ticket-", ".bin", data);
  check(tmp.find("mirtaven-ticket-") != std::string::npos && tmp.ends_with(".bin") && read_file(tmp) == data,
        "write_temp_file", tmp);

  // A device is opened where it is, never made: a name that is gone fails, an existing file is
  // emptied and written.
  const std::string gone = tmp + "-gone";
  const auto missing = write_device(gone, data);
  check(missing == NO_SUCH_DEVICE && ::GetFileAttributesA(gone.c_str()) == INVALID_FILE_ATTRIBUTES,
        "write_device: a missing device is not made", missing.value_or("(no error)"));
  const auto ticket = every_byte(100);
  const auto wrote = write_device(tmp, ticket);
  check(!wrote && read_file(tmp) == ticket, "write_device: an existing file is emptied and written",
        wrote.value_or(std::to_string(read_file(tmp).size()) + " bytes"));
  ::DeleteFileA(tmp.c_str());

  // TCP: a loopback sink that reads everything, and a port nobody listens on (claimed for this run
  // by the script, so that no other test's listener takes it meanwhile).
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4);
  int len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::vector<std::uint8_t> received;
  std::thread sink([&] {
    SOCKET c = ::accept(l, nullptr, nullptr);
    char buf[65536];
    for (int n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) received.insert(received.end(), buf, buf + n);
    ::closesocket(c);
  });
  const auto big = every_byte(3000000);
  const auto sent = tcp_send("127.0.0.1", port, big, std::chrono::seconds(10), std::chrono::seconds(10));
  sink.join();
  ::closesocket(l);
  check(!sent && received == big, "tcp_send delivers to a loopback sink", sent.value_or(""));
  const auto refused = tcp_send("127.0.0.1", closed_port, big, std::chrono::seconds(10), std::chrono::seconds(10));
  check(refused == "conexión rechazada (nada escucha en ese puerto)", "tcp_send to a port nobody listens on",
        refused.value_or("(no error)"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s RAW_QUEUE RAW_OUT GDI_QUEUE GDI_OUT DEFAULT_QUEUE CLOSED_PORT\n", argv[0]);
    return 100;
  }
  spooler_checks(windows_api(), argv[1], argv[2], argv[3], argv[4], argv[5]);
  os_checks(std::atoi(argv[6]));
  std::printf("%d failed\n", failures);
  return failures;
}
