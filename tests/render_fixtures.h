#pragma once
// Content fixtures for the tests and the benchmarks, made on the spot, one writer for each kind:
// PDF documents written by hand (with a correct cross-reference table), PNG files of every colour
// type (stored deflate, CRC-32 and Adler-32 computed here, or deflated by zlib where size matters),
// pictures as Qt's writers write them, BMPs plain and run-length encoded, GIFs of two frames and
// of a small frame, an animated WebP around a still one, an Apple icon file, and a base64 encoder
// independent of the agent's decoder.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace render_fixtures {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------------------------------------------
// PDF

struct PdfPage {
  std::string width_pt = "288";  // written as given, so "0" or "226.77" are possible
  std::string height_pt = "200";
  std::string content;           // page content stream; /F1 is Helvetica
  int rotate = 0;
};

// A PDF 1.4 document of `objects`, the bodies of objects 1, 2, 3… in that order (object 1 is the
// catalogue), with a correct cross-reference table. Every PDF the tests make is written by it.
inline Bytes pdf_document(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (const std::string& body : objects) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return bytes_of(out);
}

// A stream object's body: its length and its data.
inline std::string pdf_stream(const std::string& data, const std::string& entries = "") {
  return "<< " + entries + (entries.empty() ? "" : " ") + "/Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream";
}

// A document of `pages`. `count` overrides the page tree's /Count (for a damaged or empty tree).
inline Bytes make_pdf(const std::vector<PdfPage>& pages, int count = -1) {
  // 1 catalogue, 2 page tree, 3 font, then a page and its content stream for each page.
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                    std::to_string(count >= 0 ? count : static_cast<int>(pages.size())) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& p = pages[i];
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + p.width_pt + " " + p.height_pt +
                       "] /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) +
                       " 0 R";
    if (p.rotate != 0) page += " /Rotate " + std::to_string(p.rotate);
    objects.push_back(page + " >>");
    objects.push_back(pdf_stream(p.content));
  }
  return pdf_document(objects);
}

// A receipt of 80 x 300 mm (226.77 x 850.39 pt): a title, 40 item lines with prices, rules
// between sections and a total, as a billing system prints it.
inline PdfPage receipt_page() {
  std::string c = "0 g\nBT /F1 16 Tf 40 820 Td (MIRTAVEN - FACTURA 0001-00012345) Tj ET\n";
  c += "0.8 w 8 805 m 218 805 l S\n";
  for (int i = 0; i < 40; ++i) {
    const int y = 790 - i * 18;
    c += "BT /F1 9 Tf 10 " + std::to_string(y) + " Td (" + std::to_string(i + 1) +
         " x Articulo de prueba numero " + std::to_string(i + 1) + ") Tj ET\n";
    c += "BT /F1 9 Tf 180 " + std::to_string(y) + " Td ($ " + std::to_string(100 + i * 7) + ",00) Tj ET\n";
  }
  c += "1.5 w 8 60 m 218 60 l S\n";
  c += "BT /F1 14 Tf 10 40 Td (TOTAL  $ 9.999,00) Tj ET\n";
  c += "0.5 w 20 10 186 20 re S\n";
  return PdfPage{"226.77", "850.39", c, 0};
}

inline Bytes receipt_pdf() { return make_pdf({receipt_page()}); }

// ------------------------------------------------------------------------------------------------
// PNG

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

inline void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32(out.data() + start, out.size() - start));
}

// zlib stream of stored (uncompressed) deflate blocks.
inline Bytes zlib_stored(const Bytes& raw) {
  Bytes z = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
             raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, b << 16 | a);
  return z;
}

// zlib stream of the deflated bytes, as zlib itself writes it.
inline Bytes zlib_deflated(const Bytes& raw) {
  const QByteArray packed = qCompress(raw.data(), static_cast<qsizetype>(raw.size()));
  return Bytes(packed.begin() + 4, packed.end());  // qCompress puts the length first
}

struct PngSpec {
  int width = 1;
  int height = 1;
  int colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  Bytes samples;        // rows of packed samples, without filter bytes
  Bytes palette;        // PLTE: RGB triples
  Bytes transparency;   // tRNS
  bool deflate = false; // the rows compressed by zlib (through Qt) instead of in stored blocks
};

inline Bytes make_png(const PngSpec& s) {
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(s.width));
  put_be32(ihdr, static_cast<std::uint32_t>(s.height));
  ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(s.bit_depth), static_cast<std::uint8_t>(s.colour_type), 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  if (!s.palette.empty()) png_chunk(out, "PLTE", s.palette);
  if (!s.transparency.empty()) png_chunk(out, "tRNS", s.transparency);
  const int channels = s.colour_type == 2 ? 3 : s.colour_type == 4 ? 2 : s.colour_type == 6 ? 4 : 1;
  const std::size_t row_bytes = (static_cast<std::size_t>(s.width) * channels * s.bit_depth + 7) / 8;
  Bytes raw;
  for (int y = 0; y < s.height; ++y) {
    raw.push_back(0);  // filter type None
    const auto row = s.samples.begin() + static_cast<std::ptrdiff_t>(y * row_bytes);
    raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(row_bytes));
  }
  png_chunk(out, "IDAT", s.deflate ? zlib_deflated(raw) : zlib_stored(raw));
  png_chunk(out, "IEND", {});
  return out;
}

// The picture as Qt's writer of `format` ("PNG", "JPEG", "WEBP", "BMP"…) writes it, at `quality`
// (-1: the writer's own).
inline Bytes encoded_by_qt(const QImage& img, const char* format, int quality = -1) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  if (!img.save(&buffer, format, quality)) throw std::runtime_error(std::string("Qt's writer failed: ") + format);
  return Bytes(data.begin(), data.end());
}

// A PNG file's pixels in 8-bit grey, as Qt reads it; a null image when it is none.
inline QImage grey_of(const std::string& png) {
  QImage img;
  img.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
  return img.isNull() ? img : img.convertToFormat(QImage::Format_Grayscale8);
}

// A PNG header that declares width x height, followed by a tiny IDAT and IEND.
inline Bytes png_declaring(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", zlib_stored(Bytes(64, 0)));
  png_chunk(out, "IEND", {});
  return out;
}

// ------------------------------------------------------------------------------------------------
// BMP and GIF

// A 24-bit bottom-up BMP of one colour.
inline Bytes make_bmp(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const int row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t image = static_cast<std::uint32_t>(row * height);
  Bytes out;
  auto le16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto le32 = [&](std::uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
  out.insert(out.end(), {'B', 'M'});
  le32(54 + image); le16(0); le16(0); le32(54);
  le32(40); le32(static_cast<std::uint32_t>(width)); le32(static_cast<std::uint32_t>(height));
  le16(1); le16(24); le32(0); le32(image); le32(2835); le32(2835); le32(0); le32(0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out.insert(out.end(), {b, g, r});
    for (int p = width * 3; p < row; ++p) out.push_back(0);
  }
  return out;
}

// A 32-bit top-down BMP of one colour with alpha, as some programs write one: a version 4 header
// whose alpha mask is 0xFF000000, the pixels stored as they are (BI_RGB).
inline Bytes make_bmp_with_alpha(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                 std::uint8_t a) {
  const std::uint32_t image = static_cast<std::uint32_t>(width * height * 4);
  Bytes out;
  auto le16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto le32 = [&](std::uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
  out.insert(out.end(), {'B', 'M'});
  le32(122 + image); le16(0); le16(0); le32(122);
  le32(108); le32(static_cast<std::uint32_t>(width)); le32(static_cast<std::uint32_t>(-height));
  le16(1); le16(32); le32(0); le32(image); le32(2835); le32(2835); le32(0); le32(0);
  le32(0x00FF0000); le32(0x0000FF00); le32(0x000000FF); le32(0xFF000000);  // red, green, blue, alpha
  le32(0x73524742);                                                     // 'sRGB'
  out.insert(out.end(), 36 + 12, 0);                                    // end points, gamma
  for (int i = 0; i < width * height; ++i) out.insert(out.end(), {b, g, r, a});
  return out;
}

// An 8-bit run-length encoded BMP (BI_RLE8), bottom-up, with the colours `palette` (r, g, b each) and
// the pixel stream `rle` as given: runs (count, index) and escapes (0 0 end of line, 0 1 end of
// bitmap, 0 2 dx dy move right and up).
inline Bytes make_rle8_bmp(int width, int height, const std::vector<std::array<std::uint8_t, 3>>& palette,
                           const Bytes& rle) {
  const auto colours = static_cast<std::uint32_t>(palette.size());
  const std::uint32_t offset = 54 + 4 * colours;
  Bytes out;
  auto le16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto le32 = [&](std::uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
  out.insert(out.end(), {'B', 'M'});
  le32(offset + static_cast<std::uint32_t>(rle.size())); le16(0); le16(0); le32(offset);
  le32(40); le32(static_cast<std::uint32_t>(width)); le32(static_cast<std::uint32_t>(height));
  le16(1); le16(8); le32(1); le32(static_cast<std::uint32_t>(rle.size())); le32(2835); le32(2835);
  le32(colours); le32(0);
  for (const auto& [r, g, b] : palette) out.insert(out.end(), {b, g, r, 0});
  out.insert(out.end(), rle.begin(), rle.end());
  return out;
}

// A 1x1 GIF89a with two frames: the first black, the second white.
inline Bytes two_frame_gif() {
  return Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,
               0, 0, 0, 255, 255, 255,                              // global colours: black, white
               0x21, 0xF9, 4, 0, 10, 0, 0, 0,                       // graphic control, 0.1 s
               0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0,  // frame 1: index 0
               0x21, 0xF9, 4, 0, 10, 0, 0, 0,
               0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0,  // frame 2: index 1
               0x3B};
}

// A GIF89a of 4 x 4 in the global colours black and white, its background black, whose one frame
// of 2 x 2 at (1, 1), every pixel index 1, has colours of its own (grey 90, grey 30) or, without
// `own_colours`, takes the global ones. No colour is transparent.
inline Bytes small_frame_gif(bool own_colours) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0,  // 2 global colours, background 0
               0, 0, 0, 255, 255, 255,
               0x21, 0xF9, 4, 0, 10, 0, 0, 0,  // graphic control: nothing transparent
               0x2C, 1, 0, 1, 0, 2, 0, 2, 0, static_cast<std::uint8_t>(own_colours ? 0x80 : 0)};
  if (own_colours) out.insert(out.end(), {90, 90, 90, 30, 30, 30});
  // LZW of 2-bit codes in 3 bits: clear, 1, 1, clear, 1, 1, end.
  out.insert(out.end(), {2, 3, 0x4C, 0x98, 0x14, 0, 0x3B});
  return out;
}

// ------------------------------------------------------------------------------------------------
// WebP and Apple icons

// The still WebP `still` (a RIFF file whose first chunk is its VP8 or VP8L bitstream, as Qt writes
// a picture) as the first frame of an animation on a canvas of `canvas_width` x `canvas_height`,
// placed at (x, y) (both even), the file declaring alpha or not.
inline Bytes animated_webp(const Bytes& still, int frame_width, int frame_height, int canvas_width,
                           int canvas_height, int x, int y, bool alpha) {
  auto le24 = [](Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)});
  };
  auto chunk = [](Bytes& out, const char* type, const Bytes& data) {
    out.insert(out.end(), type, type + 4);
    const auto n = static_cast<std::uint32_t>(data.size());
    out.insert(out.end(), {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
    out.insert(out.end(), data.begin(), data.end());
    if (n % 2 != 0) out.push_back(0);  // chunks are padded to even sizes
  };
  Bytes header = {static_cast<std::uint8_t>(alpha ? 0x12 : 0x02), 0, 0, 0};  // animation, alpha
  le24(header, static_cast<std::uint32_t>(canvas_width - 1));
  le24(header, static_cast<std::uint32_t>(canvas_height - 1));
  const Bytes animation = {255, 255, 255, 255, 0, 0};  // background colour, loop count
  Bytes frame;
  le24(frame, static_cast<std::uint32_t>(x / 2));
  le24(frame, static_cast<std::uint32_t>(y / 2));
  le24(frame, static_cast<std::uint32_t>(frame_width - 1));
  le24(frame, static_cast<std::uint32_t>(frame_height - 1));
  le24(frame, 100);  // duration in ms
  frame.push_back(0);
  frame.insert(frame.end(), still.begin() + 12, still.end());  // the bitstream chunk
  Bytes body = {'W', 'E', 'B', 'P'};
  chunk(body, "VP8X", header);
  chunk(body, "ANIM", animation);
  chunk(body, "ANMF", frame);
  Bytes out = {'R', 'I', 'F', 'F'};
  const auto n = static_cast<std::uint32_t>(body.size());
  out.insert(out.end(), {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An Apple icon file of one 16 x 16 icon of 32 bits ('is32'), each colour channel run-length
// encoded in literal runs, cut to its first `bytes` bytes of icon data.
inline Bytes icns_rle_icon(std::size_t bytes) {
  Bytes rle;
  for (int channel = 0; channel < 3; ++channel) {
    for (int run = 0; run < 2; ++run) {
      rle.push_back(127);  // 128 literal values follow
      for (int i = 0; i < 128; ++i) rle.push_back(static_cast<std::uint8_t>(40 * channel + i));
    }
  }
  rle.resize(std::min(bytes, rle.size()));
  Bytes icon = {'i', 's', '3', '2'};
  put_be32(icon, static_cast<std::uint32_t>(8 + rle.size()));
  icon.insert(icon.end(), rle.begin(), rle.end());
  Bytes out = {'i', 'c', 'n', 's'};
  put_be32(out, static_cast<std::uint32_t>(8 + icon.size()));
  out.insert(out.end(), icon.begin(), icon.end());
  return out;
}

// ------------------------------------------------------------------------------------------------
// base64 (RFC 4648), line-wrapped when `line` > 0.

inline std::string base64(const Bytes& data, std::size_t line = 0) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t column = 0;
  auto put = [&](char c) {
    if (line > 0 && column == line) {
      out += "\r\n";
      column = 0;
    }
    out += c;
    ++column;
  };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) put(alphabet[(v >> s) & 63]);
  }
  if (data.size() - i == 1) {
    const std::uint32_t v = data[i] << 16;
    put(alphabet[v >> 18]);
    put(alphabet[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (data.size() - i == 2) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    put(alphabet[v >> 18]);
    put(alphabet[(v >> 12) & 63]);
    put(alphabet[(v >> 6) & 63]);
    put('=');
  }
  return out;
}

inline std::string base64(const std::string& text) { return base64(bytes_of(text)); }

}  // namespace render_fixtures
