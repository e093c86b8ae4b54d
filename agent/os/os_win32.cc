// The operating system on Windows: its name and release, the environment and the user's folders,
// the message box and the shell through WinApi, and what the system does on its own (the heap, the
// limits). Programs and the console are in os_process_win32.cc, files in os_files_win32.cc, the
// TCP client in os_socket_win32.cc, text and error words in os_text_win32.cc.
#include "agent/os/os.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "agent/os/win32_text.h"
#include "agent/os/winapi.h"

namespace agent {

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

void show_error_box(const std::string& text, const std::string& caption) {
  windows_api().message_box(text, caption, MB_OK_ICONERROR);  // failures ignored
}

std::optional<std::string> open_with_default_app(const std::string& path) {
  WinApi& win = windows_api();
  if (win.shell_open(path)) return std::nullopt;
  return last_error_text(win);
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

void raise_open_file_limit() {}  // sockets are not counted against a limit of open files

void release_free_memory() {}  // the Windows heap gives back what it no longer needs by itself

// The Windows heap maps large blocks on their own already.
void return_large_blocks_at_once() {}

}  // namespace agent
