// The operating-system layer's failures in the user's words: the errno values of this system,
// the Windows codes (portable, so seen here as the Windows program says them), the failures
// without a code, and writing to a device that is there or is not.
#include "agent/os/os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using namespace test;

TEST(Os, TheFaultsOfAPrintersRoadInSpanish) {
  struct Case {
    int code;
    const char* words;
  };
  const Case cases[] = {
      {ECONNREFUSED, "conexión rechazada (nada escucha en ese puerto)"},
      {EHOSTUNREACH, "el equipo no es alcanzable"},
      {ENETUNREACH, "la red no es alcanzable"},
      {ETIMEDOUT, "se agotó el tiempo de espera"},
      {ECONNRESET, "se cortó la conexión"},
      {EPIPE, "se cortó la conexión"},
      {ENOENT, "no existe el archivo o la carpeta"},
      {EACCES, "permiso denegado"},
      {ENODEV, "el dispositivo no está disponible"},
      {ENXIO, "el dispositivo no está conectado"},
      {EBUSY, "el dispositivo está ocupado"},
      {EIO, "error de entrada/salida del dispositivo"},
      {ENOSPC, "no queda espacio en el dispositivo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(failure_text(c.code), c.words);
  }
  // A code without words of its own: the system's text with its number.
  EXPECT_EQ(failure_text(EDOM), error_text(EDOM));
  EXPECT_THAT(failure_text(EDOM), StartsWith("[Errno " + std::to_string(EDOM) + "] "));
}

TEST(Os, TheWindowsProgramSaysTheSameWordsForTheSameFault) {
  struct Case {
    int errno_code;
    std::uint32_t windows_code;
  };
  const Case same[] = {
      {ECONNREFUSED, 10061},   // WSAECONNREFUSED
      {ETIMEDOUT, 10060},      // WSAETIMEDOUT
      {EHOSTUNREACH, 10065},   // WSAEHOSTUNREACH
      {ENETUNREACH, 10051},    // WSAENETUNREACH
      {ENETDOWN, 10050},       // WSAENETDOWN
      {EHOSTDOWN, 10064},      // WSAEHOSTDOWN
      {ECONNRESET, 10054},     // WSAECONNRESET
      {ECONNABORTED, 10053},   // WSAECONNABORTED
      {EADDRNOTAVAIL, 10049},  // WSAEADDRNOTAVAIL
      {EAFNOSUPPORT, 10047},   // WSAEAFNOSUPPORT
      {ENOTCONN, 10057},       // WSAENOTCONN
      {EMFILE, 10024},         // WSAEMFILE
      {EACCES, 5},             // ERROR_ACCESS_DENIED
      {ENOSPC, 112},           // ERROR_DISK_FULL
      {EBUSY, 170},            // ERROR_BUSY
      {EIO, 1117},             // ERROR_IO_DEVICE
      {ENXIO, 1167},           // ERROR_DEVICE_NOT_CONNECTED
      {ENOMEM, 8},             // ERROR_NOT_ENOUGH_MEMORY
      {EINVAL, 87},            // ERROR_INVALID_PARAMETER
      {ENAMETOOLONG, 206},     // ERROR_FILENAME_EXCED_RANGE
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.windows_code);
    EXPECT_EQ(_windows_failure_words(c.windows_code), failure_text(c.errno_code));
  }
  struct Words {
    std::uint32_t code;
    std::optional<std::string> words;
  };
  const Words windows[] = {
      {1801, "no hay ninguna impresora con ese nombre"},  // ERROR_INVALID_PRINTER_NAME
      {1722, "el servicio de impresión no responde"},     // RPC_S_SERVER_UNAVAILABLE: no spooler
      {11001, "no se encontró ese nombre de equipo"},     // WSAHOST_NOT_FOUND
      {2, "no existe el archivo"},                        // ERROR_FILE_NOT_FOUND
      {0, std::nullopt},
      {1803, std::nullopt},  // ERROR_INVALID_PRINTER_COMMAND: the system's own text
  };
  for (const Words& w : windows) {
    SCOPED_TRACE(w.code);
    EXPECT_EQ(_windows_failure_words(w.code), w.words);
  }
}

TEST(Os, FaultsWithoutACodeNameTheirTimeLimit) {
  using std::chrono::milliseconds;
  EXPECT_EQ(no_answer_text(milliseconds(10000)), "no hubo respuesta en 10 s");
  EXPECT_EQ(no_answer_text(milliseconds(1000)), "no hubo respuesta en 1 s");
  EXPECT_EQ(no_answer_text(milliseconds(500)), "no hubo respuesta en 500 ms");
  EXPECT_EQ(no_answer_text(milliseconds(1500)), "no hubo respuesta en 1500 ms");
  EXPECT_EQ(ticket_not_received_text(milliseconds(10000)),
            "la impresora aceptó la conexión pero no recibió el ticket en 10 s");
}

TEST(Os, TheFailureCategoryTellsInSpanishAndComparesAsTheSystems) {
  const std::system_error e(ENOSPC, failure_category(), "/tmp/mirtaven-ticket-x.bin");
  EXPECT_STREQ(e.what(), "/tmp/mirtaven-ticket-x.bin: no queda espacio en el dispositivo");
  EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  EXPECT_NE(e.code(), std::errc::permission_denied);
}

TEST(Os, WriteDeviceOpensOnlyWhatIsThere) {
  TempDir dir;
  write_file(dir.path / "plain", std::string(500, 'x'));
  fs::create_directory(dir.path / "folder");
  const std::vector<std::uint8_t> ticket = {0x1B, 0x40, 'h', 'o', 'l', 'a'};
  struct Case {
    std::string name;
    fs::path path;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"missing", dir.path / "lp0", NO_SUCH_DEVICE},
      {"in a missing folder", dir.path / "usb" / "lp0", NO_SUCH_DEVICE},
      {"below a file", dir.path / "plain" / "lp0", NO_SUCH_DEVICE},
      {"a folder", dir.path / "folder", "es una carpeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_device(c.path.string(), ticket), c.failure);
  }
  EXPECT_FALSE(fs::exists(dir.path / "lp0"));
  EXPECT_FALSE(fs::exists(dir.path / "usb"));
  // A file that is there is emptied, then takes the ticket; a device takes it as it is.
  EXPECT_EQ(write_device((dir.path / "plain").string(), ticket), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path / "plain"), ticket);
  EXPECT_EQ(write_device("/dev/null", ticket), std::nullopt);
}

}  // namespace
}  // namespace agent
