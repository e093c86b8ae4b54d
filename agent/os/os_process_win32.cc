// Programs and the console on Windows: starting programs (run to their end or left to run), the
// program's own command line and console, and the stop requests: the console's events and the
// hidden window that the system's programs close.
#include "agent/os/os.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/os/win32_handle.h"
#include "agent/os/win32_text.h"

namespace agent {

namespace {

// Program output is in the system's ANSI code page; the agent speaks UTF-8.
std::string ansi_to_utf8(const std::string& bytes) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return narrow(w);
}

void read_all(HANDLE pipe, std::string& into) {
  char buf[8192];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

std::function<void()>& stop_reaction() {
  static std::function<void()> f;
  return f;
}

void run_stop_reaction();

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system runs this handler on a thread of its own, an ordinary one.
      run_stop_reaction();
      return TRUE;
    default:
      return FALSE;
  }
}

// The hidden window that programs of the system close to stop the agent: the installer before it
// replaces the program, the session's end at log-off.
constexpr wchar_t STOP_WINDOW_CLASS[] = L"MirtavenPrintAgent";

void run_stop_reaction() {
  try {
    if (stop_reaction()) stop_reaction()();
  } catch (...) {
  }
}

LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      run_stop_reaction();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) run_stop_reaction();
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          StopSource* stop) {
  if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "run_process");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
      !::CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  }
  ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  OwnedHandle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr));

  // A job object holds the command and everything it starts, so the time limit ends them all.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.h;
  si.hStdOutput = out_write.h;
  si.hStdError = err_write.h;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(argv);
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                        nullptr, nullptr, &si, &pi)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      return ProcessResult{ProcessResult::Outcome::missing, 0, {}, {}};
    }
    throw std::system_error(static_cast<int>(e), std::system_category(), argv[0]);
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  if (job.h) ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);
  out_write.reset();
  err_write.reset();
  null_in.reset();

  ProcessResult result;
  std::thread out_reader(read_all, out_read.h, std::ref(result.out));
  std::thread err_reader(read_all, err_read.h, std::ref(result.err));
  // The stop ends the command and what it started, as the limit does; the handles outlive it.
  std::optional<StopSource::Hook> hook(hook_stop(stop, [&job, &process] {
    if (job.h) {
      ::TerminateJobObject(job.h, 1);
    } else {
      ::TerminateProcess(process.h, 1);
    }
  }));
  const DWORD waited = ::WaitForSingleObject(process.h, static_cast<DWORD>(limit.count()));
  hook.reset();
  if (waited != WAIT_OBJECT_0) {
    if (job.h) {
      ::TerminateJobObject(job.h, 1);
    } else {
      ::TerminateProcess(process.h, 1);
    }
    ::WaitForSingleObject(process.h, INFINITE);
    result.outcome = ProcessResult::Outcome::timed_out;
  }
  // A child that outlived the command could hold the pipes open: the job's end closes them.
  if (job.h) ::TerminateJobObject(job.h, 1);
  out_reader.join();
  err_reader.join();
  if (result.outcome == ProcessResult::Outcome::timed_out) return result;
  if (stop && stop->stopped()) {
    result.outcome = ProcessResult::Outcome::stopped;
    return result;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  result.outcome = ProcessResult::Outcome::exited;
  result.status = static_cast<int>(code);
  result.out = ansi_to_utf8(result.out);
  result.err = ansi_to_utf8(result.err);
  return result;
}

std::optional<std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return error_text(ERROR_INVALID_PARAMETER);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(argv);
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return error_text(static_cast<int>(::GetLastError())) + ": '" + argv[0] + "'";
  }
  // Nothing to reap on Windows: closing the handles lets the system forget the process.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return std::nullopt;
}

namespace {

class ConsoleEvents final : public Installed {
 public:
  ~ConsoleEvents() override { ::SetConsoleCtrlHandler(on_console_event, FALSE); }
};

// The hidden window's thread and its message loop, ended by WM_QUIT.
class StopWindow final : public Installed {
 public:
  // The window exists when this returns, so that a stop asked for right after the start (by the
  // installer, or at log-off) finds it; else failure() says why it could not be made.
  explicit StopWindow(std::wstring title) {
    std::promise<Made> made;
    std::future<Made> outcome = made.get_future();
    thread_ = std::thread([title = std::move(title), &made] { loop(title, made); });
    const Made m = outcome.get();
    thread_id_ = m.thread_id;
    failure_ = m.failure;
  }

  const std::string& failure() const { return failure_; }

  ~StopWindow() override {
    // The thread has its message queue since it made the window (or has ended without one).
    if (thread_id_ != 0) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  struct Made {
    DWORD thread_id;      // of the window's thread; 0 when there is no window
    std::string failure;  // why there is none
  };

  static void loop(const std::wstring& title, std::promise<Made>& made) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = on_window_message;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = STOP_WINDOW_CLASS;
    ::RegisterClassW(&wc);
    // A top-level window that is never shown: FindWindow finds it, the taskbar does not.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, STOP_WINDOW_CLASS, title.c_str(), WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, wc.hInstance, nullptr);
    made.set_value(window == nullptr ? Made{0, error_text(static_cast<int>(::GetLastError()))}
                                     : Made{::GetCurrentThreadId(), ""});
    if (window == nullptr) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::DestroyWindow(window);
  }

  std::thread thread_;
  DWORD thread_id_ = 0;
  std::string failure_;
};

}  // namespace

std::unique_ptr<Installed> install_stop_signals(std::function<void()> on_signal) {
  stop_reaction() = std::move(on_signal);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) return nullptr;
  return std::make_unique<ConsoleEvents>();
}

std::unique_ptr<Installed> listen_for_stop_requests(const std::string& title, std::string& failure) {
  auto window = std::make_unique<StopWindow>(wide(title));
  if (!window->failure().empty()) {
    failure = window->failure();
    return nullptr;
  }
  return window;
}

void attach_to_console() {
  // A GUI program has no console; started from one, it writes its output there.
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;  // standard handles given: keep them
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::FILE* ignored = nullptr;
  ::freopen_s(&ignored, "CONOUT$", "w", stdout);
  ::freopen_s(&ignored, "CONOUT$", "w", stderr);
}

std::vector<std::string> command_line_arguments(int, char**) {
  // The wide command line: the ANSI argv can't hold every folder name.
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; args != nullptr && i < count; ++i) out.push_back(narrow(args[i]));
  if (args != nullptr) ::LocalFree(args);
  return out;
}

bool has_standard_error() {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

void ignore_broken_pipes() {}  // a write to a pipe without reader fails with an error there

}  // namespace agent
