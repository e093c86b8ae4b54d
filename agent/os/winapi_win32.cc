// The real Windows services behind WinApi: one Windows call per function, converting UTF-8 to
// UTF-16 at the call.
#include "agent/os/winapi.h"

// <windows.h> comes first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <winspool.h>
// clang-format on

#include <string>
#include <vector>

#include "agent/os/win32_text.h"

namespace agent {

static_assert(CAPS_HORZRES == HORZRES && CAPS_VERTRES == VERTRES);
static_assert(MB_OK_ICONERROR == (MB_OK | MB_ICONERROR));

namespace {

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n) - 1);  // the terminating NUL
  return out;
}

HANDLE printer(WinApi::Handle h) { return reinterpret_cast<HANDLE>(h); }
HDC dc(WinApi::Handle h) { return reinterpret_cast<HDC>(h); }

class RealWinApi final : public WinApi {
 public:
  std::uint32_t last_error() override { return ::GetLastError(); }

  std::string error_message(std::uint32_t code) override {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? narrow(buf) : std::string();
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    return text.empty() ? "Error " + std::to_string(code) : text;
  }

  std::optional<std::vector<std::string>> enum_printers() override {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, count = 0;
    // The first call asks for the size; a list that grows in between makes the second fail.
    ::EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &count);
    std::vector<BYTE> buf(needed ? needed : 1);
    if (!::EnumPrintersW(flags, nullptr, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed, &count)) {
      return std::nullopt;
    }
    const auto* entries = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) names.push_back(narrow(entries[i].pName));
    return names;
  }

  std::optional<std::string> default_printer() override {
    DWORD size = 0;
    ::GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!::GetDefaultPrinterW(name.data(), &size)) return std::nullopt;
    return narrow(name.c_str());
  }

  Handle open_printer(const std::string& name) override {
    HANDLE h = nullptr;
    std::wstring w = wide(name);
    if (!::OpenPrinterW(w.data(), &h, nullptr)) return 0;
    return reinterpret_cast<Handle>(h);
  }

  bool start_doc_printer(Handle h, const std::string& doc_name) override {
    std::wstring name = wide(doc_name);
    wchar_t datatype[] = L"RAW";
    DOC_INFO_1W info{};
    info.pDocName = name.data();
    info.pOutputFile = nullptr;
    info.pDatatype = datatype;
    return ::StartDocPrinterW(printer(h), 1, reinterpret_cast<LPBYTE>(&info)) != 0;
  }

  bool start_page_printer(Handle h) override { return ::StartPagePrinter(printer(h)) != 0; }

  std::optional<std::uint32_t> write_printer(Handle h, std::span<const std::uint8_t> data) override {
    DWORD written = 0;
    if (!::WritePrinter(printer(h), const_cast<std::uint8_t*>(data.data()), static_cast<DWORD>(data.size()),
                        &written)) {
      return std::nullopt;
    }
    return written;
  }

  bool end_page_printer(Handle h) override { return ::EndPagePrinter(printer(h)) != 0; }
  bool end_doc_printer(Handle h) override { return ::EndDocPrinter(printer(h)) != 0; }
  bool close_printer(Handle h) override { return ::ClosePrinter(printer(h)) != 0; }

  std::optional<std::uint32_t> printer_status(Handle h) override {
    DWORD needed = 0;
    ::GetPrinterW(printer(h), 2, nullptr, 0, &needed);
    if (needed == 0) return std::nullopt;
    std::vector<BYTE> buffer(needed);
    if (!::GetPrinterW(printer(h), 2, buffer.data(), needed, &needed)) return std::nullopt;
    return reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data())->Status;
  }

  Handle create_dc(const std::string& printer_name) override {
    const std::wstring w = wide(printer_name);
    ::SetLastError(ERROR_SUCCESS);
    HDC h = ::CreateDCW(nullptr, w.c_str(), nullptr, nullptr);
    if (h == nullptr && ::GetLastError() == ERROR_SUCCESS) {
      // CreateDCW does not always say why: the spooler does when the printer cannot be opened;
      // else it is the driver that made no device context.
      HANDLE printer = nullptr;
      std::wstring name = w;
      if (::OpenPrinterW(name.data(), &printer, nullptr)) {
        ::ClosePrinter(printer);
        ::SetLastError(ERROR_UNKNOWN_PRINTER_DRIVER);
      } else if (::GetLastError() == ERROR_SUCCESS) {
        ::SetLastError(ERROR_INVALID_PRINTER_NAME);
      }
    }
    return reinterpret_cast<Handle>(h);
  }

  int get_device_caps(Handle h, int index) override { return ::GetDeviceCaps(dc(h), index); }

  bool start_doc(Handle h, const std::string& doc_name) override {
    const std::wstring name = wide(doc_name);
    DOCINFOW info{};
    info.cbSize = sizeof info;
    info.lpszDocName = name.c_str();
    info.lpszOutput = nullptr;
    return ::StartDocW(dc(h), &info) > 0;
  }

  bool start_page(Handle h) override { return ::StartPage(dc(h)) > 0; }

  bool stretch_dib(Handle h, int x, int y, int dest_width, int dest_height, int width, int height,
                   std::span<const std::uint8_t> bgr_rows) override {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    const int lines = ::StretchDIBits(dc(h), x, y, dest_width, dest_height, 0, 0, width, height,
                                      bgr_rows.data(), &info, DIB_RGB_COLORS, SRCCOPY);
    return lines != 0 && lines != static_cast<int>(GDI_ERROR);
  }

  bool end_page(Handle h) override { return ::EndPage(dc(h)) > 0; }
  bool end_doc(Handle h) override { return ::EndDoc(dc(h)) > 0; }
  bool delete_dc(Handle h) override { return ::DeleteDC(dc(h)) != 0; }

  int message_box(const std::string& text, const std::string& caption, unsigned type) override {
    return ::MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), type);
  }

  bool shell_open(const std::string& path) override {
    const HINSTANCE r =
        ::ShellExecuteW(nullptr, L"open", wide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecute reports success as a value above 32.
    return reinterpret_cast<INT_PTR>(r) > 32;
  }
};

}  // namespace

WinApi& windows_api() {
  static RealWinApi api;
  return api;
}

}  // namespace agent
