// Render workers on Windows: CreateProcess with the worker's standard input and output on named
// pipes (overlapped on the agent's side, so each read and write has a time limit) and a shared
// section for page images (its handle value on the command line), only those handles inherited,
// a restricted token where the system gives one, and a job object of its own that caps its
// memory, forbids child processes and ends it with the agent.
#include "agent/os/subprocess.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <io.h>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <vector>

#include "agent/os/win32_handle.h"
#include "agent/os/win32_text.h"

namespace agent {

namespace {

using Clock = WorkerProcess::Clock;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// A page image is a megabyte or more: a pipe buffer that holds one takes it in a few writes.
constexpr DWORD PIPE_BUFFER = 1 << 20;

// One pipe between the agent and a worker: the agent's end overlapped, the worker's end
// inheritable. `inbound` is the agent's reading direction.
struct PipePair {
  OwnedHandle agent_end, worker_end;
  PipePair(bool inbound, int serial) {
    const std::wstring name = L"\\\\.\\pipe\\mirtaven-render-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial) + (inbound ? L"-out" : L"-in");
    agent_end.reset(::CreateNamedPipeW(name.c_str(),
                                          (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                                              FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                          PIPE_BUFFER, PIPE_BUFFER, 0, nullptr));
    if (agent_end.h == nullptr) fail("CreateNamedPipeW");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    worker_end.reset(::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inherit,
                                      OPEN_EXISTING, 0, nullptr));
    if (worker_end.h == nullptr) fail("CreateFileW (pipe)");
  }
};

// Waits for an overlapped operation until `deadline`; the bytes it moved, or nothing when it
// failed (the other end closed) or ran out of time (then `timed_out`).
std::optional<DWORD> finish(HANDLE h, OVERLAPPED& ov, BOOL started, Clock::time_point deadline, bool& timed_out) {
  timed_out = false;
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const DWORD wait = ::WaitForSingleObject(ov.hEvent, left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF)));
  DWORD moved = 0;
  if (wait != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &moved, TRUE);
    timed_out = true;
    return std::nullopt;
  }
  if (!::GetOverlappedResult(h, &ov, &moved, FALSE)) return std::nullopt;
  return moved;
}

// A view of the page section, unmapped with its owner.
struct View {
  void* at = nullptr;
  View() = default;
  View(HANDLE section, DWORD access) : at(section ? ::MapViewOfFile(section, access, 0, 0, SHARED_PAGE_BYTES) : nullptr) {}
  View(View&& o) noexcept : at(o.at) { o.at = nullptr; }
  View& operator=(View&&) = delete;
  ~View() {
    if (at != nullptr) ::UnmapViewOfFile(at);
  }
  std::span<std::uint8_t> bytes() const {
    if (at == nullptr) return {};
    return {static_cast<std::uint8_t*>(at), SHARED_PAGE_BYTES};
  }
};

class WindowsWorker final : public WorkerProcess {
 public:
  WindowsWorker(HANDLE process, HANDLE job, HANDLE to, HANDLE from, long pid, View pages)
      : process_(process), job_(job), to_(to), from_(from), pid_(pid), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        pages_(std::move(pages)) {}
  ~WindowsWorker() override { kill(); }

  bool write_all(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      OVERLAPPED ov{};
      ov.hEvent = event_.h;
      ::ResetEvent(event_.h);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
      const BOOL started = ::WriteFile(to_.h, data.data() + done, chunk, nullptr, &ov);
      bool timed_out = false;
      // A worker that takes no input for this long is stuck; the read that follows says so.
      const auto moved = finish(to_.h, ov, started, Clock::now() + std::chrono::seconds(30), timed_out);
      if (!moved || *moved == 0) return false;
      done += *moved;
    }
    return true;
  }

  Read read_exact(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    std::size_t done = 0;
    while (done < out.size()) {
      OVERLAPPED ov{};
      ov.hEvent = event_.h;
      ::ResetEvent(event_.h);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1 << 20));
      const BOOL started = ::ReadFile(from_.h, out.data() + done, chunk, nullptr, &ov);
      bool timed_out = false;
      const auto moved = finish(from_.h, ov, started, deadline, timed_out);
      if (timed_out) return Read::timed_out;
      if (!moved || *moved == 0) return Read::ended;
      done += *moved;
    }
    return Read::ok;
  }

  bool running() override { return !ended_ && ::WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT; }

  bool stopped() override { return false; }  // Windows has no stopped processes to tell of
  bool input_unread() override { return false; }

  void kill() override {
    if (ended_.exchange(true)) return;
    ::TerminateJobObject(job_.h, 1);
    ::WaitForSingleObject(process_.h, INFINITE);
    to_.reset();
    from_.reset();
  }

  void signal_end() override {
    if (!ended_) ::TerminateJobObject(job_.h, 1);
  }

  std::optional<std::string> how_it_ended() override {
    if (::WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.h, &code);
    if (code >= 0xC0000000) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
      return std::string("la excepción ") + hex;
    }
    return "el código " + std::to_string(code);
  }

  long pid() const override { return pid_; }

  std::span<const std::uint8_t> page_area() const override { return pages_.bytes(); }

  // A section's pages stay with it while a view is open: nothing to hand back early.
  void release_page_area() override {}

 private:
  OwnedHandle process_, job_, to_, from_;
  long pid_;
  OwnedHandle event_;
  View pages_;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::string& program, std::uint64_t memory_limit) {
  static std::atomic<int> serial{0};
  const int n = serial++;
  PipePair in(false, n), out(true, n);

  // Its own job: at most its one process (no children), its memory capped, ended when the agent
  // goes (the last handle to the job closes), and no error box that would wait for a click.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) fail("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY |
                                            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory_limit);
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    fail("SetInformationJobObject");
  }

  // Only the two pipe ends (and the agent's standard error, for the worker's own messages) go to
  // the worker: no socket or file of the agent's.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited = {in.worker_end.h, out.worker_end.h};
  // The page section: pagefile-backed, of a size fixed at its making, inherited by the worker.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                           static_cast<DWORD>(SHARED_PAGE_BYTES), nullptr));
  View pages(section.h, FILE_MAP_READ);
  if (pages.at != nullptr) inherited.push_back(section.h);
  OwnedHandle err_copy;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    HANDLE dup = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), err, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      err_copy.reset(dup);
      inherited.push_back(dup);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("InitializeProcThreadAttributeList");
  struct Attributes {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Attributes() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    fail("UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.worker_end.h;
  si.StartupInfo.hStdOutput = out.worker_end.h;
  si.StartupInfo.hStdError = err_copy.h;
  si.lpAttributeList = attributes;

  const std::string section_value =
      pages.at != nullptr ? std::to_string(reinterpret_cast<std::uintptr_t>(section.h)) : std::string("0");
  std::wstring line = command_line({program, WORKER_ARGUMENT, std::to_string(memory_limit), section_value});
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  // A token without the user's privileges where the system gives one; the job holds it either way.
  HANDLE own = nullptr;
  HANDLE restricted = nullptr;
  bool started = false;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own)) {
    if (::CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0, nullptr, &restricted)) {
      started = ::CreateProcessAsUserW(restricted, nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                       nullptr, &si.StartupInfo, &pi) != 0;
      ::CloseHandle(restricted);
    }
    ::CloseHandle(own);
  }
  if (!started && !::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                    &si.StartupInfo, &pi)) {
    fail("CreateProcessW");
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.h, process.h)) {
    ::TerminateProcess(process.h, 1);
    fail("AssignProcessToJobObject");
  }
  ::ResumeThread(thread.h);
  return std::make_unique<WindowsWorker>(process.release(), job.release(), in.agent_end.release(),
                                         out.agent_end.release(), static_cast<long>(pi.dwProcessId), std::move(pages));
}

std::span<std::uint8_t> open_worker_page_area(int argc, char** argv) {
  // argv[3]: the value of the inherited section handle, 0 for none.
  if (argc < 4) return {};
  char* end = nullptr;
  const unsigned long long value = std::strtoull(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || value == 0) return {};
  const HANDLE section = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  static const View pages(section, FILE_MAP_WRITE);  // for the worker's life
  return pages.bytes();
}

void prepare_worker_process(std::uint64_t) {
  // Raw bytes, no text translation; the memory limit and the tie to the agent are the job's.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

bool enter_worker_sandbox() {
  // The agent started the worker in a job that allows no other process and caps its memory, under
  // a token without privileges: there is nothing further for the worker to give up by itself.
  return true;
}

void await_request(std::chrono::milliseconds) {
  // Nothing to wait for first: the Windows heap gives back what it no longer uses by itself.
}

bool read_stdin(std::span<std::uint8_t> out) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::size_t done = 0;
  while (done < out.size()) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1 << 20));
    if (!::ReadFile(in, out.data() + done, chunk, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

bool write_stdout(std::span<const std::uint8_t> data) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
    if (!::WriteFile(out, data.data() + done, chunk, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

std::vector<std::string> try_forbidden_calls() {
  std::vector<std::string> lines;
  const auto outcome = [&](const char* what, bool worked, DWORD error) {
    lines.push_back(std::string(what) + ": " + (worked ? "allowed" : "refused (error " + std::to_string(error) + ")"));
  };
  {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"cmd.exe /c exit 0";
    const BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    const DWORD error = ::GetLastError();
    if (ok) {
      ::TerminateProcess(pi.hProcess, 0);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
    outcome("new process", ok != 0, error);
  }
  {
    const SIZE_T over = static_cast<SIZE_T>(WORKER_MEMORY_LIMIT) + (64u << 20);
    void* p = ::VirtualAlloc(nullptr, over, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    const DWORD error = ::GetLastError();
    if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
    outcome("memory over the limit", p != nullptr, error);
  }
  return lines;
}

}  // namespace agent
