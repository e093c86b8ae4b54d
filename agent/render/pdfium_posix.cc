// PDFium through QtPdf, which holds one process-wide lock around all PDF work.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QSize>
#include <QSizeF>
#include <string>

#include "agent/image/grey.h"
#include "agent/render/pdfium.h"

namespace agent {

namespace {

std::string error_text(QPdfDocument::Error error) {
  switch (error) {
    case QPdfDocument::Error::None:
      return "no se pudo leer el documento";
    case QPdfDocument::Error::Unknown:
      return "error desconocido al leer el documento";
    case QPdfDocument::Error::DataNotYetAvailable:
      return "los datos del documento están incompletos";
    case QPdfDocument::Error::FileNotFound:
      return "no se encontraron los datos del documento";
    case QPdfDocument::Error::InvalidFileFormat:
      return "formato de archivo inválido o dañado";
    case QPdfDocument::Error::IncorrectPassword:
      return "el documento está protegido con contraseña";
    case QPdfDocument::Error::UnsupportedSecurityScheme:
      return "el documento usa un cifrado no admitido";
  }
  return "error desconocido al leer el documento";
}

class QtPdfDocument final : public PdfDocument {
 public:
  explicit QtPdfDocument(std::span<const std::uint8_t> bytes)
      : bytes_(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<qsizetype>(bytes.size()))),
        buffer_(&bytes_) {
    buffer_.open(QIODevice::ReadOnly);
    document_.load(&buffer_);
    // QtPdf gives status Error without an error value when a page that the page tree counts can't
    // be found, and when the tree counts none. PDFium did open the document then, and its page
    // count (the tree's /Count) stands: a missing page fails when it is loaded.
    const bool pages_missing =
        document_.status() == QPdfDocument::Status::Error && document_.error() == QPdfDocument::Error::None;
    if (document_.status() != QPdfDocument::Status::Ready && !pages_missing) {
      throw PdfOpenError(error_text(document_.error()));
    }
  }
  ~QtPdfDocument() override { document_.close(); }

  int page_count() const override { return document_.pageCount(); }

  std::optional<PointSize> page_size(int index) override {
    const QSizeF points = document_.pagePointSize(index);
    if (!points.isValid()) return std::nullopt;  // QtPdf's answer for a page PDFium can't load
    return PointSize{points.width(), points.height()};
  }

  bool render_grey(int index, int width_px, int height_px, GreyRows& rows) override {
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    const QImage rendered = document_.render(index, QSize(width_px, height_px), options);
    if (rendered.isNull() || rendered.width() != width_px || rendered.height() != height_px) return false;
    const bool premultiplied = rendered.format() == QImage::Format_ARGB32_Premultiplied;
    if (!premultiplied && rendered.format() != QImage::Format_ARGB32) return false;
    // Nothing is drawn where the page has no content (alpha 0): the white paper shows there.
    for (int y = 0; y < height_px; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(rendered.constScanLine(y));
      if (premultiplied) {
        grey_from_argb32_premultiplied(row, static_cast<std::size_t>(width_px), rows.row(y));
      } else {
        grey_from_argb32(row, static_cast<std::size_t>(width_px), rows.row(y));
      }
      rows.written(y);
    }
    return true;
  }

 private:
  // Declared in this order: the document reads lazily from the buffer, which reads from the
  // bytes, so the document goes first.
  QByteArray bytes_;
  QBuffer buffer_;
  QPdfDocument document_;
};

}  // namespace

// QtPdf sets PDFium up while any QPdfDocument exists: an empty one keeps it so.
struct PdfLibrary::Hold {
  QPdfDocument keeper;
};

PdfLibrary::PdfLibrary() : hold_(std::make_unique<Hold>()) {}
PdfLibrary::~PdfLibrary() = default;

std::unique_ptr<PdfDocument> open_pdf(std::span<const std::uint8_t> bytes) {
  return std::make_unique<QtPdfDocument>(bytes);
}

}  // namespace agent
