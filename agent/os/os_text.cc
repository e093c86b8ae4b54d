// The parts of os.h's failure texts that are the same on every system: the Windows codes in words
// (portable, so that Linux tests see what the Windows program says), the failures that carry no
// code, and the error category of failure_text.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "agent/os/os.h"

namespace agent {

namespace {

// "10 s", or "500 ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

class FailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent.failure"; }
  std::string message(int code) const override { return failure_text(code); }
  // The system's codes, so that comparisons with std::errc hold as for the system's category.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& failure_category() {
  static const FailureCategory category;
  return category;
}

std::optional<std::string> _windows_failure_words(std::uint32_t code) {
  struct Words {
    std::uint32_t code;
    const char* words;
  };
  // Win32 codes (winerror.h) of the spooler, GDI, device files and temporary files, then the
  // Winsock ones (WSA*) of the network printers. The same words as the errno values of the same
  // meaning (failure_text in os_posix.cc).
  static constexpr Words WORDS[] = {
      {1, "función no válida para este dispositivo"},                 // ERROR_INVALID_FUNCTION
      {2, "no existe el archivo"},                                    // ERROR_FILE_NOT_FOUND
      {3, "no existe la ruta"},                                       // ERROR_PATH_NOT_FOUND
      {4, "hay demasiados archivos abiertos"},                        // ERROR_TOO_MANY_OPEN_FILES
      {5, "permiso denegado"},                                        // ERROR_ACCESS_DENIED
      {6, "identificador no válido"},                                 // ERROR_INVALID_HANDLE
      {8, "no hay memoria suficiente"},                               // ERROR_NOT_ENOUGH_MEMORY
      {14, "no hay memoria suficiente"},                              // ERROR_OUTOFMEMORY
      {21, "el dispositivo no está listo"},                           // ERROR_NOT_READY
      {31, "el dispositivo no funciona"},                             // ERROR_GEN_FAILURE
      {32, "otro programa está usando el archivo o el dispositivo"},  // ERROR_SHARING_VIOLATION
      {39, "no queda espacio en el dispositivo"},                     // ERROR_HANDLE_DISK_FULL
      {53, "no se encontró la ruta de red"},                          // ERROR_BAD_NETPATH
      {55, "el dispositivo no está disponible"},                      // ERROR_DEV_NOT_EXIST
      {87, "argumento no válido"},                                    // ERROR_INVALID_PARAMETER
      {112, "no queda espacio en el dispositivo"},                    // ERROR_DISK_FULL
      {120, "esta función no está disponible en este sistema"},       // ERROR_CALL_NOT_IMPLEMENTED
      {121, "se agotó el tiempo de espera"},                          // ERROR_SEM_TIMEOUT
      {123, "el nombre no es válido"},                                // ERROR_INVALID_NAME
      {170, "el dispositivo está ocupado"},                           // ERROR_BUSY
      {206, "el nombre es demasiado largo"},                          // ERROR_FILENAME_EXCED_RANGE
      {995, "la operación se interrumpió"},                           // ERROR_OPERATION_ABORTED
      {1117, "error de entrada/salida del dispositivo"},              // ERROR_IO_DEVICE
      {1167, "el dispositivo no está conectado"},                     // ERROR_DEVICE_NOT_CONNECTED
      {1223, "la operación fue cancelada"},                           // ERROR_CANCELLED
      {1231, "la red no es alcanzable"},                              // ERROR_NETWORK_UNREACHABLE
      {1232, "el equipo no es alcanzable"},                           // ERROR_HOST_UNREACHABLE
      {1450, "no hay recursos del sistema suficientes"},              // ERROR_NO_SYSTEM_RESOURCES
      {1460, "se agotó el tiempo de espera"},                         // ERROR_TIMEOUT
      {1722, "el servicio de impresión no responde"},                 // RPC_S_SERVER_UNAVAILABLE
      {1797, "no se conoce el controlador de la impresora"},          // ERROR_UNKNOWN_PRINTER_DRIVER
      {1798, "no se conoce el procesador de impresión"},              // ERROR_UNKNOWN_PRINTPROCESSOR
      {1801, "no hay ninguna impresora con ese nombre"},              // ERROR_INVALID_PRINTER_NAME
      {1804, "el tipo de datos no es válido"},                        // ERROR_INVALID_DATATYPE
      {1905, "la impresora fue eliminada"},                           // ERROR_PRINTER_DELETED
      {3012, "no hay ninguna impresora con ese nombre"},              // ERROR_PRINTER_NOT_FOUND
      {10004, "la operación se interrumpió"},                         // WSAEINTR
      {10013, "permiso denegado"},                                    // WSAEACCES
      {10022, "argumento no válido"},                                 // WSAEINVAL
      {10024, "hay demasiados archivos abiertos"},                    // WSAEMFILE
      {10035, "el recurso no está disponible por ahora"},             // WSAEWOULDBLOCK
      {10047, "este equipo no admite ese tipo de dirección"},         // WSAEAFNOSUPPORT
      {10049, "la dirección no está disponible en este equipo"},      // WSAEADDRNOTAVAIL
      {10050, "la red no está disponible"},                           // WSAENETDOWN
      {10051, "la red no es alcanzable"},                             // WSAENETUNREACH
      {10053, "se cortó la conexión"},                                // WSAECONNABORTED
      {10054, "se cortó la conexión"},                                // WSAECONNRESET
      {10055, "no hay memoria suficiente"},                           // WSAENOBUFS
      {10057, "la conexión no está establecida"},                     // WSAENOTCONN
      {10060, "se agotó el tiempo de espera"},                        // WSAETIMEDOUT
      {10061, "conexión rechazada (nada escucha en ese puerto)"},     // WSAECONNREFUSED
      {10064, "el equipo está apagado o fuera de la red"},            // WSAEHOSTDOWN
      {10065, "el equipo no es alcanzable"},                          // WSAEHOSTUNREACH
      {10093, "la red de Windows (Winsock) no está iniciada"},        // WSANOTINITIALISED
      {11001, "no se encontró ese nombre de equipo"},                 // WSAHOST_NOT_FOUND
      {11002, "no se pudo resolver el nombre por ahora"},             // WSATRY_AGAIN
      {11003, "falló la resolución del nombre"},                      // WSANO_RECOVERY
      {11004, "ese nombre no tiene ninguna dirección"},               // WSANO_DATA
  };
  for (const Words& w : WORDS) {
    if (w.code == code) return std::string(w.words);
  }
  return std::nullopt;
}

std::string no_answer_text(std::chrono::milliseconds limit) {
  return "no hubo respuesta en " + limit_text(limit);
}

std::string ticket_not_received_text(std::chrono::milliseconds limit) {
  return "la impresora aceptó la conexión pero no recibió el ticket en " + limit_text(limit);
}

}  // namespace agent
