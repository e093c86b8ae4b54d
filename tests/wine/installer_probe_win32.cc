// For the installer's test under Wine:
//   installer-probe.exe version FILE
//       prints FILE's version resource, a line "Key: value" for each string of its first
//       translation, then "FixedFileVersion: a.b.c.d"; exit status 1 when it has none.
//   installer-probe.exe wizard CAPTION
//       goes through the pages of the installer window whose title begins with CAPTION as a
//       user does: on each page it waits until the Next button can be pressed, prints "== page",
//       the texts of the page's visible labels, buttons and fields (one a line) and "-> " with
//       the button's text, and presses it; it ends once the window is gone (exit status 0). Exit
//       status 1 when the window does not appear, or a page does not let the user go on, within
//       120 s.
// Its output is UTF-8.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD DEADLINE_MS = 120000;
constexpr int NEXT_BUTTON = 1;  // the installer's Next, Install and Close button

void _print(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::wstring _wide(const char* text) {
  const int size = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), size);
  return out;
}

int _version(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  std::vector<BYTE> data(size);
  if (size == 0 || !::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
    std::fprintf(stderr, "installer-probe: no version resource (error %lu)\n", ::GetLastError());
    return 1;
  }
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
      length < sizeof(Translation)) {
    std::fprintf(stderr, "installer-probe: the version resource has no translation\n");
    return 1;
  }
  wchar_t block[64];
  std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translations->language, translations->code_page);
  for (const wchar_t* key : {L"ProductName", L"ProductVersion", L"CompanyName", L"FileDescription", L"FileVersion",
                             L"LegalCopyright", L"OriginalFilename"}) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    const std::wstring path = std::wstring(block) + key;
    if (::VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars) && chars > 0) {
      _print(std::wstring(key) + L": " + std::wstring(value));
    }
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  if (::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr) {
    wchar_t line[64];
    std::swprintf(line, 64, L"FixedFileVersion: %u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
                  LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    _print(line);
  }
  return 0;
}

std::wstring _text(HWND window) {
  wchar_t buffer[2048];
  DWORD_PTR chars = 0;
  if (!::SendMessageTimeoutW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000,
                             &chars)) {
    return L"";
  }
  return std::wstring(buffer, chars);
}

// The texts a user reads: labels, buttons and fields.
BOOL CALLBACK _print_control(HWND control, LPARAM) {
  wchar_t kind[64] = L"";
  ::GetClassNameW(control, kind, 64);
  const std::wstring cls = kind;
  if (::IsWindowVisible(control) && (cls == L"Static" || cls == L"Button" || cls == L"Edit")) {
    const std::wstring text = _text(control);
    if (!text.empty()) _print(text);
  }
  return TRUE;
}

struct Search {
  std::wstring caption;
  HWND found = nullptr;
};

// The installer's window: a dialog whose title begins with the caption (the installer adds each
// page's own title after it).
BOOL CALLBACK _match_installer(HWND window, LPARAM search_ptr) {
  auto& search = *reinterpret_cast<Search*>(search_ptr);
  wchar_t kind[64] = L"";
  ::GetClassNameW(window, kind, 64);
  if (std::wstring(kind) == L"#32770" && _text(window).starts_with(search.caption)) {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

HWND _find_installer(const std::wstring& caption) {
  Search search{caption};
  ::EnumWindows(_match_installer, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The page shown now: the dialog inside the installer's window.
HWND _page(HWND installer) { return ::FindWindowExW(installer, nullptr, L"#32770", nullptr); }

int _wizard(const std::wstring& caption) {
  HWND installer = nullptr;
  for (DWORD start = ::GetTickCount(); installer == nullptr; ::Sleep(100)) {
    installer = _find_installer(caption);
    if (installer == nullptr && ::GetTickCount() - start > DEADLINE_MS) {
      std::fprintf(stderr, "installer-probe: no installer window\n");
      return 1;
    }
  }
  HWND last = nullptr;
  DWORD start = ::GetTickCount();
  while (::IsWindow(installer)) {
    const HWND page = _page(installer);
    const HWND next = ::GetDlgItem(installer, NEXT_BUTTON);
    if (page == nullptr || page == last || !::IsWindowVisible(page) || next == nullptr ||
        !::IsWindowEnabled(next)) {
      if (::GetTickCount() - start > DEADLINE_MS) {
        std::fprintf(stderr, "installer-probe: the page does not let the user go on\n");
        return 1;
      }
      ::Sleep(100);
      continue;
    }
    _print(L"== page");
    ::EnumChildWindows(installer, _print_control, 0);
    _print(L"-> " + _text(next));
    last = page;
    start = ::GetTickCount();
    ::PostMessageW(installer, WM_COMMAND, MAKEWPARAM(NEXT_BUTTON, BN_CLICKED), reinterpret_cast<LPARAM>(next));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "version") == 0) return _version(_wide(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "wizard") == 0) return _wizard(_wide(argv[2]));
  std::fprintf(stderr, "usage: installer-probe.exe version FILE | wizard CAPTION\n");
  return 2;
}
