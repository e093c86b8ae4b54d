#pragma once
// PDFium as the platform has it (inside QtPdf on Linux, its own C API on Windows), reduced to what
// rendering a ticket needs: open a document held in memory, count its pages, measure a page in
// points, and render a page onto white as a grey page image.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>


namespace agent {

// Why PDFium could not open a document, in the user's words ("formato de archivo inválido o
// dañado", "el documento está protegido con contraseña").
struct PdfOpenError : std::runtime_error {
  using runtime_error::runtime_error;
};

struct PointSize {
  double width = 0;
  double height = 0;
};

// Where a page's grey rows go as they are made, top to bottom.
class GreyRows {
 public:
  virtual ~GreyRows() = default;
  // Where row y's pixels are to be written.
  virtual std::uint8_t* row(int y) = 0;
  // Row y is written.
  virtual void written(int y) { (void)y; }
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  // The page tree's count, also when some of the pages it counts can't be found.
  virtual int page_count() const = 0;
  // Nothing for a page PDFium can't load.
  virtual std::optional<PointSize> page_size(int index) = 0;
  // The page drawn into exactly width x height pixels (annotations included), composited over
  // white and reduced to grey, into `rows`; false when PDFium can't render it.
  virtual bool render_grey(int index, int width_px, int height_px, GreyRows& rows) = 0;
};

// Keeps PDFium set up while it lives. Without one, PDFium may be set up anew for each document
// (QtPdf does so with its documents) and read the system's font folders each time. A renderer
// makes one after QtApplication and keeps it while it renders.
class PdfLibrary {
 public:
  PdfLibrary();
  ~PdfLibrary();
  PdfLibrary(const PdfLibrary&) = delete;
  PdfLibrary& operator=(const PdfLibrary&) = delete;

 private:
  struct Hold;
  std::unique_ptr<Hold> hold_;
};

// Opens the document; `bytes` must stay unchanged while it is open, since pages are read lazily.
// Throws PdfOpenError. A document may be used by one thread at a time; documents on different
// threads may be open at once.
std::unique_ptr<PdfDocument> open_pdf(std::span<const std::uint8_t> bytes);

}  // namespace agent
