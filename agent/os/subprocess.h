#pragma once
// Render workers as processes of the system: starting one (the agent's own program in its worker
// mode) with pipes on its standard input and output, limited as a worker must be, reading and
// writing those pipes with time limits, and ending it; and, inside the worker, its side of the
// pipes and the sandbox it enters. subprocess_posix.cc and subprocess_win32.cc implement it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace agent {

// The argument that starts the agent's program as a render worker.
inline constexpr const char* WORKER_ARGUMENT = "--render-worker";

// What a worker may use: its address space, in bytes.
inline constexpr std::uint64_t WORKER_MEMORY_LIMIT = 1ull << 30;

// Page images up to this size come back through memory that the agent and the worker share (one
// copy on each side instead of a trip through the pipe); larger ones come through the pipe.
inline constexpr std::size_t SHARED_PAGE_BYTES = std::size_t{2} << 20;

class WorkerProcess {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Read { ok, ended, timed_out };

  // Starts `program` with WORKER_ARGUMENT; on Linux the worker limits its own memory, on Windows
  // a job object does (memory, no child processes, ended with the agent). Throws
  // std::system_error when it can't be started.
  static std::unique_ptr<WorkerProcess> start(const std::string& program, std::uint64_t memory_limit);

  virtual ~WorkerProcess() = default;  // ends the worker and waits for it
  // All of `data` to the worker's input; false when the worker's end is closed (it has ended).
  virtual bool write_all(std::span<const std::uint8_t> data) = 0;
  // Exactly out.size() bytes of the worker's output before `deadline`.
  virtual Read read_exact(std::span<std::uint8_t> out, Clock::time_point deadline) = 0;
  // True while the worker runs (a stopped one included).
  virtual bool running() = 0;
  // Whether some of what was written to the worker's input was never read: a worker that ended
  // with its request unread never worked on it. Always false on Windows.
  virtual bool input_unread() = 0;
  // True once the system has told that the worker is stopped (SIGSTOP, a debugger) and it has not
  // ended; such a worker takes no work until it is continued. Never on Windows.
  virtual bool stopped() = 0;
  // Ends the worker at once, a stopped one too, and waits for it. Idempotent.
  virtual void kill() = 0;
  // Asks the system to end the worker at once and returns; callable from any thread, also while
  // another one reads or writes (which then sees the end).
  virtual void signal_end() = 0;
  // How the worker ended ("el código 3", "la señal 11 (SIGSEGV)"); nothing while it runs.
  virtual std::optional<std::string> how_it_ended() = 0;
  virtual long pid() const = 0;
  // The agent's view of the memory the worker puts page images in (SHARED_PAGE_BYTES), read-only;
  // empty when the system gave none. Its content is the worker's: the agent reads it only after
  // the worker said a page is there, and trusts nothing in it but pixels.
  virtual std::span<const std::uint8_t> page_area() const = 0;
  // Hands the page memory's pages back to the system (they read as zeros after), where the system
  // allows it. Only while the worker is idle.
  virtual void release_page_area() = 0;
};

// ---- Inside the worker

// Makes the standard input and output raw byte streams, and ties the worker to the agent: it
// ends when the agent does. Applies `memory_limit` where the worker sets it itself (Linux).
void prepare_worker_process(std::uint64_t memory_limit);
// The worker's side of the shared memory for page images: empty when the agent gave none. Called
// once, before the sandbox; `argv` as the worker was started.
std::span<std::uint8_t> open_worker_page_area(int argc, char** argv);
// Gives up what rendering does not need: sockets, running programs, new processes, opening files
// for writing (reading stays allowed: PDFium loads system fonts when it needs them). Returns false
// when the system can't do it (the worker then runs without it and says so on its error output).
bool enter_worker_sandbox();
// Waits for the next request on the standard input; once `idle` has passed without one, gives the
// memory the worker holds but no longer uses back to the system, then waits on.
void await_request(std::chrono::milliseconds idle);
// Exactly out.size() bytes of the standard input; false at its end.
bool read_stdin(std::span<std::uint8_t> out);
// All of `data` to the standard output; false when the agent has gone.
bool write_stdout(std::span<const std::uint8_t> data);

// What the sandbox lets through, tried from inside the worker: one line per attempt, "socket:
// refused", "exec: refused", ...
std::vector<std::string> try_forbidden_calls();

}  // namespace agent
