// The operating system on Windows: its name and release, the environment, starting programs,
// the console's stop events, the message box and the shell through WinApi, temporary files and
// the TCP client (Winsock).
#include "agent/os/os.h"

// clang-format off
// Winsock comes before <windows.h>, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/os/win32_handle.h"
#include "agent/os/win32_text.h"
#include "agent/os/winapi.h"

namespace agent {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

namespace {

// One argument quoted for the C runtime's command-line parser: backslashes count only before a
// double quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide(a));
  }
  return line;
}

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

void winsock_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

struct Socket {
  SOCKET s = INVALID_SOCKET;
  explicit Socket(SOCKET sock) : s(sock) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

using Clock = std::chrono::steady_clock;

// Waits until the socket is writable (true), fails (false with `error`) or the deadline passes
// (false, error 0). select, not WSAPoll, since only select reports a refused connection.
bool wait_writable(SOCKET s, Clock::time_point deadline, int& error) {
  error = 0;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(s, &wr);
  FD_SET(s, &ex);
  timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
  const int rc = ::select(0, nullptr, &wr, &ex, &tv);
  if (rc == SOCKET_ERROR) {
    error = ::WSAGetLastError();
    return false;
  }
  if (rc == 0) return false;
  if (FD_ISSET(s, &ex)) {
    int so_error = 0;
    int len = sizeof so_error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    error = so_error != 0 ? so_error : WSAECONNREFUSED;
    return false;
  }
  return true;
}

}  // namespace

Os current_os() { return Os::windows; }

std::string os_name() { return "Windows"; }

std::string os_release() {
  // RtlGetVersion tells the real version; GetVersionEx answers as the manifest allows.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto fn =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (fn && fn(&info) == 0) return std::to_string(info.dwMajorVersion);
  }
  return "";
}

EnvVars current_env() {
  EnvVars env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    // Entries such as "=C:=C:\dir" name drive folders, not variables.
    const auto eq = entry.find(L'=', 1);
    if (entry.front() == L'=' || eq == std::wstring_view::npos) continue;
    env.emplace(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
  ::_wputenv_s(wide(name).c_str(), wide(value).c_str());  // the C runtime's copy, for getenv
}

std::string home_dir() {
  const EnvVars env = current_env();
  if (auto it = env.find("USERPROFILE"); it != env.end() && !it->second.empty()) return it->second;
  auto drive = env.find("HOMEDRIVE");
  auto path = env.find("HOMEPATH");
  if (drive != env.end() && path != env.end()) return drive->second + path->second;
  return "C:\\";
}

std::string executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);  // cut off: try a larger buffer
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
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
  const DWORD waited = ::WaitForSingleObject(process.h, static_cast<DWORD>(limit.count()));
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
  explicit StopWindow(std::wstring title) {
    // The window exists when this returns, so that a stop asked for right after the start (by
    // the installer, or at log-off) finds it.
    std::promise<DWORD> made;
    std::future<DWORD> thread_id = made.get_future();
    thread_ = std::thread([title = std::move(title), &made] { loop(title, made); });
    thread_id_ = thread_id.get();
  }

  ~StopWindow() override {
    // The thread has its message queue since it made the window (or has ended without one).
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  static void loop(const std::wstring& title, std::promise<DWORD>& made) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = on_window_message;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = STOP_WINDOW_CLASS;
    ::RegisterClassW(&wc);
    // A top-level window that is never shown: FindWindow finds it, the taskbar does not.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, STOP_WINDOW_CLASS, title.c_str(), WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, wc.hInstance, nullptr);
    made.set_value(::GetCurrentThreadId());
    if (window == nullptr) return;  // no window: the console's stop events still work
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::DestroyWindow(window);
  }

  std::thread thread_;
  DWORD thread_id_ = 0;
};

}  // namespace

std::unique_ptr<Installed> install_stop_signals(std::function<void()> on_signal) {
  stop_reaction() = std::move(on_signal);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) return nullptr;
  return std::make_unique<ConsoleEvents>();
}

std::unique_ptr<Installed> listen_for_stop_requests(const std::string& title) {
  return std::make_unique<StopWindow>(wide(title));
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

void show_error_box(const std::string& text, const std::string& caption) {
  windows_api().message_box(text, caption, MB_OK_ICONERROR);  // failures ignored
}

std::optional<std::string> open_with_default_app(const std::string& path) {
  WinApi& win = windows_api();
  if (win.shell_open(path)) return std::nullopt;
  return last_error_text(win);
}

std::string write_temp_file(std::string_view prefix, std::string_view suffix,
                            std::span<const std::uint8_t> data) {
  wchar_t dir[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH + 1) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "GetTempPathW");
  }
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof LETTERS) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name += LETTERS[pick(rng)];
    name.append(suffix);
    const std::wstring path = std::wstring(dir) + wide(name);
    // CREATE_NEW fails when the name is taken, so the file is ours alone.
    OwnedHandle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.h == nullptr) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      throw std::system_error(static_cast<int>(e), std::system_category(), narrow(path));
    }
    DWORD written = 0;
    const bool ok = data.empty() ||
                    (::WriteFile(file.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                     written == data.size());
    const DWORD e = ::GetLastError();
    file.reset();
    if (!ok) {
      ::DeleteFileW(path.c_str());
      throw std::system_error(static_cast<int>(e ? e : ERROR_WRITE_FAULT), std::system_category(),
                              narrow(path));
    }
    return narrow(path);
  }
  throw std::system_error(ERROR_FILE_EXISTS, std::system_category(), "write_temp_file");
}

namespace {

// A connected socket to host:port, each of its addresses tried in turn; the failure's description
// when none takes the connection.
std::optional<std::string> connect_tcp(const std::string& host, int port, std::chrono::milliseconds connect_limit,
                                       SOCKET& connected) {
  if (port < 0 || port > 65535) return "el puerto " + std::to_string(port) + " está fuera de 0-65535";
  winsock_once();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  if (const int rc = ::GetAddrInfoW(wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
      rc != 0) {
    return failure_text(rc);
  }
  struct Free {
    ADDRINFOW* p;
    ~Free() { ::FreeAddrInfoW(p); }
  } free_found{found};

  std::optional<std::string> failure = std::string("no se encontró ninguna dirección");
  for (const ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (sock.s == INVALID_SOCKET) {
      failure = failure_text(::WSAGetLastError());
      continue;
    }
    u_long nonblocking = 1;
    ::ioctlsocket(sock.s, FIONBIO, &nonblocking);
    if (::connect(sock.s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      const int e = ::WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        failure = failure_text(e);
        continue;
      }
      int error = 0;
      if (!wait_writable(sock.s, Clock::now() + connect_limit, error)) {
        failure = error != 0 ? failure_text(error) : no_answer_text(connect_limit);
        continue;
      }
    }
    connected = sock.s;
    sock.s = INVALID_SOCKET;
    failure.reset();
    break;
  }
  return failure;
}

// A failure while the ticket goes out: a reset or an aborted connection means the printer hung
// up in the middle of it.
std::string sending_failure_text(int code) {
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN) return CONNECTION_CUT;
  return failure_text(code);
}

class SocketConversation final : public Conversation {
 public:
  explicit SocketConversation(SOCKET s) : sock_(s) {}
  bool send(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (done < data.size()) {
      const int n = ::send(sock_.s, reinterpret_cast<const char*>(data.data() + done),
                           static_cast<int>(data.size() - done), 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
      int error = 0;
      if (!wait_writable(sock_.s, deadline, error)) return false;
    }
    return true;
  }
  std::vector<std::uint8_t> receive(std::size_t count, Clock::time_point deadline) override {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(sock_.s, &rd);
      timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
      if (::select(0, &rd, nullptr, nullptr, &tv) <= 0) break;
      char buffer[64];
      const int n = ::recv(sock_.s, buffer, static_cast<int>(std::min<std::size_t>(sizeof buffer, count - got.size())), 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  Socket sock_;
};

// A device opened for writing only: Windows has no device nodes of the /dev/ form to ask.
class WriteOnlyConversation final : public Conversation {
 public:
  explicit WriteOnlyConversation(HANDLE h) : h_(h) {}
  ~WriteOnlyConversation() override { ::CloseHandle(h_); }
  WriteOnlyConversation(const WriteOnlyConversation&) = delete;
  WriteOnlyConversation& operator=(const WriteOnlyConversation&) = delete;
  bool send(std::span<const std::uint8_t> data) override {
    DWORD written = 0;
    return ::WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
  }
  std::vector<std::uint8_t> receive(std::size_t, Clock::time_point) override { return {}; }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<Conversation> tcp_conversation(const std::string& host, int port,
                                               std::chrono::milliseconds connect_limit, std::string& failure) {
  SOCKET s = INVALID_SOCKET;
  if (auto e = connect_tcp(host, port, connect_limit, s)) {
    failure = *e;
    return nullptr;
  }
  return std::make_unique<SocketConversation>(s);
}

std::unique_ptr<Conversation> device_conversation(const std::string& path, std::string& failure) {
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failure = failure_text(static_cast<int>(::GetLastError()));
    return nullptr;
  }
  return std::make_unique<WriteOnlyConversation>(h);
}

std::optional<std::string> write_device(const std::string& path, std::span<const std::uint8_t> data) {
  // OPEN_EXISTING: a device that is gone must fail the job, not leave the ticket in a new file
  // of that name. Shared as the C runtime's files are, so a reader of a file there changes nothing.
  OwnedHandle device(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (device.h == nullptr) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::string(NO_SUCH_DEVICE);
    return failure_text(static_cast<int>(e));
  }
  // A regular file found there is emptied first, as a device has nothing to empty.
  if (::GetFileType(device.h) == FILE_TYPE_DISK && !::SetEndOfFile(device.h)) {
    return failure_text(static_cast<int>(::GetLastError()));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(device.h, data.data() + done, chunk, &written, nullptr)) {
      return failure_text(static_cast<int>(::GetLastError()));
    }
    if (written == 0) return failure_text(ERROR_WRITE_FAULT);
    done += written;
  }
  if (!::CloseHandle(device.release())) return failure_text(static_cast<int>(::GetLastError()));
  return std::nullopt;
}

std::optional<std::string> tcp_send(const std::string& host, int port, std::span<const std::uint8_t> data,
                                    std::chrono::milliseconds connect_limit,
                                    std::chrono::milliseconds send_limit) {
  SOCKET connected = INVALID_SOCKET;
  if (auto failure = connect_tcp(host, port, connect_limit, connected)) return failure;
  Socket sock(connected);

  const auto deadline = Clock::now() + send_limit;
  std::size_t done = 0;
  while (done < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
    const int n = ::send(sock.s, reinterpret_cast<const char*>(data.data() + done), chunk, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return sending_failure_text(e);
    int error = 0;
    if (!wait_writable(sock.s, deadline, error))
      return error != 0 ? sending_failure_text(error) : ticket_not_received_text(send_limit);
  }
  // Sent means received: closing waits, within what is left of the limit, until the printer's side
  // has acknowledged every byte, before the ticket counts as printed and the next job may connect.
  const SOCKET s = sock.s;
  sock.s = INVALID_SOCKET;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  linger wait_for_peer{1, static_cast<u_short>(std::clamp<long long>(left, 1, 60))};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&wait_for_peer), sizeof wait_for_peer);
  if (::closesocket(s) != 0) {
    // The linger ran out with bytes the printer never took.
    const int e = ::WSAGetLastError();
    return e == WSAEWOULDBLOCK ? ticket_not_received_text(send_limit) : sending_failure_text(e);
  }
  return std::nullopt;
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

bool has_standard_error() {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

void ignore_broken_pipes() {}  // a write to a pipe without reader fails with an error there

void raise_open_file_limit() {}  // sockets are not counted against a limit of open files

void release_free_memory() {}  // the Windows heap gives back what it no longer needs by itself

// The Windows heap maps large blocks on their own already.
void return_large_blocks_at_once() {}

std::FILE* open_file(const std::string& path, const char* mode) {
  return ::_wfopen(wide(path).c_str(), wide(mode).c_str());
}

int sync_to_disk(std::FILE* file) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (h == INVALID_HANDLE_VALUE || !::FlushFileBuffers(h)) return EIO;
  return 0;
}

std::string failure_text(int code) {
  if (auto words = _windows_failure_words(static_cast<std::uint32_t>(code))) return *words;
  return error_text(code);
}

std::string error_text(int code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(buf) : std::string();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Error " + std::to_string(code);
  return "[WinError " + std::to_string(code) + "] " + text;
}

}  // namespace agent
