// PDFium through its own C API (pdfium.dll, built from the same source as Linux's QtPdf), drawn
// as QtPdf draws a page: into a transparent BGRA bitmap with annotations, then over white. PDFium
// takes one call at a time in a process, so one lock holds every use of it, as QtPdf's does.
#include <fpdfview.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/image/grey.h"
#include "agent/render/pdfium.h"

namespace agent {

namespace {

std::mutex& pdfium_lock() {
  static std::mutex m;
  return m;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    FPDF_LIBRARY_CONFIG config{};
    config.version = 2;
    FPDF_InitLibraryWithConfig(&config);
  });
}

std::string error_text(unsigned long error) {
  switch (error) {
    case FPDF_ERR_SUCCESS:
      return "no se pudo leer el documento";
    case FPDF_ERR_FILE:
      return "no se encontraron los datos del documento";
    case FPDF_ERR_FORMAT:
      return "formato de archivo inválido o dañado";
    case FPDF_ERR_PASSWORD:
      return "el documento está protegido con contraseña";
    case FPDF_ERR_SECURITY:
      return "el documento usa un cifrado no admitido";
    default:
      break;
  }
  return "error desconocido al leer el documento";
}

class CDocument final : public PdfDocument {
 public:
  explicit CDocument(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(pdfium_lock());
    init_once();
    document_ = FPDF_LoadMemDocument64(bytes.data(), bytes.size(), nullptr);
    if (document_ == nullptr) throw PdfOpenError(error_text(FPDF_GetLastError()));
    count_ = FPDF_GetPageCount(document_);
  }
  ~CDocument() override {
    std::lock_guard lock(pdfium_lock());
    FPDF_CloseDocument(document_);
  }

  int page_count() const override { return count_; }

  std::optional<PointSize> page_size(int index) override {
    std::lock_guard lock(pdfium_lock());
    FS_SIZEF size{};
    if (!FPDF_GetPageSizeByIndexF(document_, index, &size)) return std::nullopt;
    return PointSize{size.width, size.height};
  }

  bool render_grey(int index, int width_px, int height_px, GreyRows& rows) override {
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(width_px) * static_cast<std::size_t>(height_px), 0);
    {
      std::lock_guard lock(pdfium_lock());
      FPDF_PAGE page = FPDF_LoadPage(document_, index);
      if (page == nullptr) return false;
      FPDF_BITMAP bitmap = FPDFBitmap_CreateEx(width_px, height_px, FPDFBitmap_BGRA, argb.data(), width_px * 4);
      if (bitmap == nullptr) {
        FPDF_ClosePage(page);
        return false;
      }
      FPDF_RenderPageBitmap(bitmap, page, 0, 0, width_px, height_px, 0, FPDF_ANNOT);
      FPDFBitmap_Destroy(bitmap);
      FPDF_ClosePage(page);
    }
    // Nothing is drawn where the page has no content (alpha 0): the white paper shows there.
    for (int y = 0; y < height_px; ++y) {
      grey_from_argb32(argb.data() + static_cast<std::size_t>(y) * width_px, static_cast<std::size_t>(width_px),
                       rows.row(y));
      rows.written(y);
    }
    return true;
  }

 private:
  FPDF_DOCUMENT document_ = nullptr;
  int count_ = 0;
};

}  // namespace

// PDFium's C API is set up once for the process (init_once) and stays so.
struct PdfLibrary::Hold {};

PdfLibrary::PdfLibrary() : hold_(std::make_unique<Hold>()) { init_once(); }
PdfLibrary::~PdfLibrary() = default;

std::unique_ptr<PdfDocument> open_pdf(std::span<const std::uint8_t> bytes) {
  return std::make_unique<CDocument>(bytes);
}

}  // namespace agent
