#pragma once
// What the agent needs to know of the operating system it runs on: which one, its name and
// release, the environment, the home folder, starting programs and the stop signals.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/base/stop.h"

namespace agent {

enum class Os { windows, macos, linux };

// Decided once per process, from the system's own name.
Os current_os();
inline bool is_windows() { return current_os() == Os::windows; }

// "Linux" / "Windows" / "Darwin" and the release ("6.1.0-18-amd64", "10"), as the system reports them.
std::string os_name();
std::string os_release();

using EnvVars = std::map<std::string, std::string>;
// A snapshot of the process environment.
EnvVars current_env();
void set_env(const std::string& name, const std::string& value);
// The user's home folder (HOME, or the password database; USERPROFILE on Windows).
std::string home_dir();
// The full path of the running program; empty when the system can't tell.
std::string executable_path();

// Result of running a program to its end.
struct ProcessResult {
  enum class Outcome { exited, missing, timed_out, stopped };
  Outcome outcome = Outcome::exited;
  int status = 0;  // exit status when outcome is exited
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the arguments, no shell, stdout and stderr captured; kills
// it when `limit` runs out. Throws std::system_error when it can't be started for another reason
// than being missing.
// With `stop`, its stop ends the command (and what it started) as the limit does, outcome `stopped`.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          StopSource* stop = nullptr);

// Starts argv[0] (looked up on PATH) without waiting for it. Returns the failure's description
// when it could not be started ("missing" included), nothing on success.
std::optional<std::string> start_detached(const std::vector<std::string>& argv);

// Something the agent runs for as long as this lives: its end undoes it and waits for any thread
// it started.
class Installed {
 public:
  virtual ~Installed() = default;
};

// Runs `on_signal` on an ordinary thread each time SIGINT or SIGTERM (a console close on Windows)
// arrives, until the result is destroyed (a reaction that runs is waited for). Call before any
// other thread is started. Returns nothing when nothing could be installed.
std::unique_ptr<Installed> install_stop_signals(std::function<void()> on_signal);

// Lets the system's own programs ask the agent to stop, as they ask programs there: on Windows,
// WM_CLOSE (the installer, before it replaces the program) or the end of the session sent to a
// hidden window of class "MirtavenPrintAgent" titled `title`; the request runs the reaction of
// install_stop_signals. Until the result is destroyed. Nothing elsewhere, where the signals serve;
// nothing on Windows either when the window can't be made, with the reason in `failure`.
std::unique_ptr<Installed> listen_for_stop_requests(const std::string& title, std::string& failure);

// On Windows, a program without a console of its own (a GUI program) started from one writes its
// output there. Nothing elsewhere.
void attach_to_console();

// The program's arguments as UTF-8, the program name first (on Windows from the wide command
// line, which holds every folder name).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// On Windows, a modal error box (MessageBoxW, MB_OK | MB_ICONERROR) with `caption`; blocks until
// closed; failures ignored. Elsewhere nothing.
void show_error_box(const std::string& text, const std::string& caption);

// Opens a file with the system's default application (the shell's "open" on Windows). Returns the
// failure's description, nothing on success.
std::optional<std::string> open_with_default_app(const std::string& path);

// Writes `data` to a new file in the system's temporary folder, named `prefix`, a fresh unique
// part and `suffix` ("mirtaven-ticket-", ".bin"), and closes it; returns its path. Throws
// std::system_error when the file can't be created or written.
std::string write_temp_file(std::string_view prefix, std::string_view suffix,
                            std::span<const std::uint8_t> data);

// Opens a TCP connection to host:port, trying each of the host's addresses in turn with
// `connect_limit` for each attempt, sends all of `data` within `send_limit` in total, reads
// nothing and closes. Returns the failure's description in the user's words (failure_text,
// no_answer_text, ticket_not_received_text, CONNECTION_CUT), nothing on success.
// With `stop`, its stop ends the connection attempt or the sending at once (STOPPED_SENDING).
std::optional<std::string> tcp_send(const std::string& host, int port, std::span<const std::uint8_t> data,
                                    std::chrono::milliseconds connect_limit,
                                    std::chrono::milliseconds send_limit, StopSource* stop = nullptr);

// A short exchange of bytes with a printer: its real-time status questions and their answers.
class Conversation {
 public:
  virtual ~Conversation() = default;
  // All of `data`; false when it can't be sent.
  virtual bool send(std::span<const std::uint8_t> data) = 0;
  // What arrives before `deadline`, at most `count` bytes.
  virtual std::vector<std::uint8_t> receive(std::size_t count, std::chrono::steady_clock::time_point deadline) = 0;
};

// Connects to host:port as tcp_send does; nothing, with the failure's description in `failure`,
// when no address takes the connection.
std::unique_ptr<Conversation> tcp_conversation(const std::string& host, int port,
                                               std::chrono::milliseconds connect_limit, std::string& failure);
// Opens a device node for writing, and for reading where it allows that (else receive gives
// nothing); nothing, with the failure's description, when it can't be opened for writing.
std::unique_ptr<Conversation> device_conversation(const std::string& path, std::string& failure);

// Writes all of `data` to the device node at `path` and closes it. Only what is there is opened:
// a missing node is never created (NO_SUCH_DEVICE), and a regular file found there is emptied
// first. Returns the failure's description in the user's words, nothing on success.
std::optional<std::string> write_device(const std::string& path, std::span<const std::uint8_t> data);

// std::fopen for a file named in UTF-8, as the agent keeps its paths (on Windows, fopen reads the
// name in the system's code page).
std::FILE* open_file(const std::string& path, const char* mode);

// Puts what was written through `file` (already flushed) on to the disk; the error number of a
// failure, 0 on success.
int sync_to_disk(std::FILE* file);

// Lets the process hold as many open files and sockets as the system allows it (the soft limit
// raised to the hard one), since every client connection takes one. Nothing where there is no
// such limit.
void raise_open_file_limit();

// Hands memory that the process has freed back to the system where the allocator keeps it
// (glibc's arenas of ended threads); nothing elsewhere.
void release_free_memory();

// Blocks of a page image's size and more (1 MiB) are mapped on their own and go back to the
// system as soon as they are freed, instead of staying in the heap of the thread that used them
// (glibc then keeps them for that heap's next use, and a trim can't reach them there). For the
// agent, whose connection threads copy every page out of a worker; nothing where the allocator
// already does so.
void return_large_blocks_at_once();

// The local time of `t` (localtime_r, localtime_s).
std::tm local_time(std::time_t t);

// Whether the process has a standard error stream to write to (a program started without a
// console, or with its stderr closed, has none).
bool has_standard_error();
// A reader of standard error or of a pipe that has gone away makes the write fail instead of
// ending the process (SIGPIPE ignored; programs the agent starts get the default back).
void ignore_broken_pipes();

// The system's description of an error number ("[Errno 98] Address already in use" style text).
std::string error_text(int code);

// ---- Failures on the way to a printer, in the user's words (Spanish on every system) ----

// What a failed system call means, in a few Spanish words: an errno on POSIX systems, a Win32 or
// Winsock code on Windows ("conexión rechazada (nada escucha en ese puerto)", "permiso
// denegado"). A code without words of its own gets the system's text (error_text).
std::string failure_text(int code);
// The category whose messages are failure_text, for the std::system_error of a printer's road
// (a temporary file for CUPS, an lp that can't be started).
const std::error_category& failure_category();
// failure_text's words for the Windows codes, the same on every system; nothing for a code that
// has none.
std::optional<std::string> _windows_failure_words(std::uint32_t code);

// The failures that the system gives no code for: a host that did not answer the connection
// within `limit` ("no hubo respuesta en 10 s"), a printer that took the connection but not the
// whole ticket within `limit`, a connection cut while the ticket went out, no device node.
std::string no_answer_text(std::chrono::milliseconds limit);
std::string ticket_not_received_text(std::chrono::milliseconds limit);
inline constexpr const char* CONNECTION_CUT = "se cortó la conexión a mitad del ticket";
// A send that the agent's stop ended.
inline constexpr const char* STOPPED_SENDING = "el agente se detuvo antes de terminar el envío";
inline constexpr const char* NO_SUCH_DEVICE = "no existe el dispositivo";

}  // namespace agent
