#include "agent/print/pdfwriter.h"

#include <QByteArray>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace agent {

namespace {

constexpr double PDF_DPI = 203.0;

// A PDF real number: four decimals at most, no trailing zeros.
std::string pdf_number(double v) {
  std::string s = fmt::format("{:.4f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::uint8_t> images_to_pdf(const std::vector<PageImage>& images) {
  // Written by hand rather than through QPdfWriter, whose page sizes are whole points: a page here
  // is exactly its image's size at 203 dpi (576 dots are 204.2956 pt). Objects: 1 the catalog,
  // 2 the page tree, then three per page (page, content stream, image).
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;  // of object k + 1
  auto begin_object = [&] {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n", offsets.size());
  };
  auto stream = [&](const std::string& dictionary, const char* data, std::size_t size) {
    out += fmt::format("<< {} /Length {} >>\nstream\n", dictionary, size);
    out.append(data, size);
    out += "\nendstream\nendobj\n";
  };

  begin_object();
  out += "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  std::string kids;
  for (std::size_t i = 0; i < images.size(); ++i) kids += fmt::format("{}{} 0 R", i ? " " : "", 3 + 3 * i);
  begin_object();
  out += fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>\nendobj\n", kids, images.size());

  for (std::size_t i = 0; i < images.size(); ++i) {
    const PageImage& img = images[i];
    const std::size_t page_obj = 3 + 3 * i;
    const std::string w = pdf_number(img.width * 72.0 / PDF_DPI);
    const std::string h = pdf_number(img.height * 72.0 / PDF_DPI);
    begin_object();
    out += fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 {} 0 R >> >> "
        "/Contents {} 0 R >>\nendobj\n",
        w, h, page_obj + 2, page_obj + 1);

    begin_object();
    const std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", w, h);
    stream("", content.data(), content.size());

    // 24-bit RGB, top row first, compressed losslessly.
    QByteArray rgb(static_cast<qsizetype>(img.pixels.size()) * 3, Qt::Uninitialized);
    char* dst = rgb.data();
    for (std::uint8_t v : img.pixels) {
      dst[0] = dst[1] = dst[2] = static_cast<char>(v);
      dst += 3;
    }
    QByteArray packed = qCompress(rgb);
    rgb.clear();
    if (packed.size() < 4) throw std::runtime_error("no se pudo comprimir la imagen de la página");
    // qCompress puts the uncompressed length in front of the zlib stream.
    begin_object();
    stream(fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                       "/BitsPerComponent 8 /Filter /FlateDecode",
                       img.width, img.height),
           packed.constData() + 4, static_cast<std::size_t>(packed.size() - 4));
  }

  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace agent
