// The Windows side of printer access as portable code over WinApi: listing the spooler's
// printers, one raw spooler document, and driver printing through a GDI device context. Compiles
// everywhere without Qt, so Linux tests drive it through a fake and the Windows build through the
// real services.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "agent/os/os.h"
#include "agent/print/printers.h"
#include "agent/os/winapi.h"

namespace agent {

namespace {

using Handle = WinApi::Handle;

// A spooler handle or a device context, released on every path by the call that releases it
// (ClosePrinter, DeleteDC); the result of that call changes nothing.
template <bool (WinApi::*Release)(Handle)>
struct Owned {
  WinApi& win;
  Handle h;
  Owned(WinApi& w, Handle handle) : win(w), h(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { (win.*Release)(h); }
};
using PrinterHandle = Owned<&WinApi::close_printer>;
using DeviceContext = Owned<&WinApi::delete_dc>;

// Rows y .. y + rows - 1 of a grey page as a top-down 24-bit DIB: blue, green, red per pixel, each
// row padded to a multiple of 4 bytes.
std::vector<std::uint8_t> band_to_bgr(const PageImage& img, int y, int rows) {
  const std::size_t stride = (static_cast<std::size_t>(img.width) * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(rows), 0);
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* src = img.pixels.data() + static_cast<std::size_t>(y + r) * img.width;
    std::uint8_t* dst = out.data() + stride * static_cast<std::size_t>(r);
    for (int x = 0; x < img.width; ++x) {
      dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
    }
  }
  return out;
}

}  // namespace

std::string last_error_text(WinApi& win) {
  const std::uint32_t code = win.last_error();
  if (auto words = _windows_failure_words(code)) return *words;
  return "[WinError " + std::to_string(code) + "] " + win.error_message(code);
}

PrinterNames _list_windows(WinApi& win) {
  auto names = win.enum_printers();
  if (!names) throw std::runtime_error("EnumPrinters falló: " + last_error_text(win));
  // A failure of GetDefaultPrinter only means that there is no default.
  return PrinterNames{std::move(*names), win.default_printer()};
}

void _send_raw_windows(WinApi& win, const std::string& printer_name, std::span<const std::uint8_t> data,
                       const std::string& job_name) {
  const Handle h = win.open_printer(printer_name);
  if (h == 0) {
    throw PrinterError("No se encontró la impresora '" + printer_name + "': " + last_error_text(win));
  }
  std::optional<std::string> failure;
  std::uint32_t written = 0;
  {
    PrinterHandle printer(win, h);
    if (!win.start_doc_printer(h, job_name)) {
      failure = last_error_text(win);
    } else {
      // The document is always ended, never aborted, also after a failed page or write.
      if (!win.start_page_printer(h)) {
        failure = last_error_text(win);
      } else if (auto n = win.write_printer(h, data); !n) {
        failure = last_error_text(win);
      } else {
        written = *n;
        if (!win.end_page_printer(h)) failure = last_error_text(win);
      }
      if (!win.end_doc_printer(h) && !failure) failure = last_error_text(win);
    }
  }  // ClosePrinter
  if (failure) throw PrinterError("Error enviando a '" + printer_name + "': " + *failure);
  if (written != data.size()) {
    throw PrinterError("Se escribieron " + std::to_string(written) + " de " + std::to_string(data.size()) +
                       " bytes en '" + printer_name + "'");
  }
}

void _print_gdi_windows(WinApi& win, const std::string& printer_name, const std::vector<PageImage>& images,
                        const std::string& job_name) {
  const Handle h = win.create_dc(printer_name);
  if (h == 0) {
    throw PrinterError("No se pudo abrir el driver de '" + printer_name + "': " + last_error_text(win));
  }
  std::optional<std::string> failure;
  {
    DeviceContext dc(win, h);
    const int W = win.get_device_caps(h, CAPS_HORZRES);
    const int H = win.get_device_caps(h, CAPS_VERTRES);
    if (W <= 0 || H <= 0)
      throw PrinterError("El driver de '" + printer_name + "' no reporta área imprimible");
    if (!win.start_doc(h, job_name)) {
      failure = last_error_text(win);
    } else {
      // Each page image starts a physical page; each physical page carries one band of at most
      // the printable height, drawn from the top edge across the printable width.
      for (const PageImage& img : images) {
        if (failure) break;
        const double scale = static_cast<double>(W) / img.width;
        const int R = std::max(1, static_cast<int>(static_cast<double>(H) / scale));
        for (int y = 0; y < img.height;) {
          const int rows = std::min(R, img.height - y);
          const std::vector<std::uint8_t> band = band_to_bgr(img, y, rows);
          if (!win.start_page(h)) {
            failure = last_error_text(win);
            break;
          }
          const int drawn_height = static_cast<int>(rows * scale);
          if (!win.stretch_dib(h, 0, 0, W, drawn_height, img.width, rows, band)) {
            failure = last_error_text(win);
            break;
          }
          if (!win.end_page(h)) {
            failure = last_error_text(win);
            break;
          }
          y += rows;
        }
      }
      if (!win.end_doc(h) && !failure) failure = last_error_text(win);
    }
  }  // DeleteDC
  if (failure) throw PrinterError("Error imprimiendo por driver en '" + printer_name + "': " + *failure);
}

}  // namespace agent
