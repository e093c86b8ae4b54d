#include "agent/render/render.h"


#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QMessageLogContext>
#include <QRect>
#include <QSize>
#include <QString>

#include "agent/image/grey.h"
#include "agent/os/log.h"
#include "agent/image/jpeg.h"
#include "agent/image/png.h"
#include "agent/image/resize.h"
#include "agent/base/text.h"
#include "agent/render/image_checks.h"


namespace agent {

namespace {

// ---------------------------------------------------------------------------------------------
// Images

// A decoded image composited over white where it has alpha
// and reduced to 8-bit BT.601 grey, in one pass over the pixels.
PageImage to_grey(const QImage& source) {
  QImage converted;
  const QImage* img = &source;
  switch (source.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
    case QImage::Format_Indexed8:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
      break;
    default:
      converted = source.convertToFormat(QImage::Format_ARGB32);
      if (converted.isNull()) throw std::runtime_error("no se pudo convertir la imagen decodificada");
      img = &converted;
  }

  PageImage out;
  out.width = img->width();
  out.height = img->height();
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  const int w = out.width;
  const QImage::Format format = img->format();

  std::array<std::uint8_t, 256> palette{};
  if (format == QImage::Format_Indexed8) {
    const QList<QRgb> colours = img->colorTable();
    palette.fill(0);  // indices past the table draw black, as Qt's own conversion does
    for (int i = 0; i < colours.size() && i < 256; ++i) {
      const QRgb c = colours[i];
      const unsigned a = static_cast<unsigned>(qAlpha(c));
      palette[i] = luma(over_white(qRed(c), a), over_white(qGreen(c), a), over_white(qBlue(c), a));
    }
  }

  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * w;
    const uchar* line = img->constScanLine(y);
    const auto n = static_cast<std::size_t>(w);
    switch (format) {
      case QImage::Format_RGB32:
        grey_from_rgb32(reinterpret_cast<const std::uint32_t*>(line), n, dst);
        break;
      case QImage::Format_ARGB32:
        grey_from_argb32(reinterpret_cast<const std::uint32_t*>(line), n, dst);
        break;
      case QImage::Format_ARGB32_Premultiplied:
        grey_from_argb32_premultiplied(reinterpret_cast<const std::uint32_t*>(line), n, dst);
        break;
      case QImage::Format_Grayscale8:
        std::memcpy(dst, line, n);
        break;
      case QImage::Format_Grayscale16:
        grey_from_grey16(reinterpret_cast<const std::uint16_t*>(line), n, dst);
        break;
      case QImage::Format_Indexed8:
        grey_from_indexed(line, n, palette, dst);
        break;
      case QImage::Format_RGBX64:
      case QImage::Format_RGBA64:
      case QImage::Format_RGBA64_Premultiplied: {
        const bool premultiplied = format == QImage::Format_RGBA64_Premultiplied;
        const auto* px = reinterpret_cast<const QRgba64*>(line);
        for (int x = 0; x < w; ++x) {
          const QRgba64 c = premultiplied ? px[x].unpremultiplied() : px[x];
          const unsigned a = format == QImage::Format_RGBX64 ? 255u : to_8bit(c.alpha());
          dst[x] = luma(over_white(to_8bit(c.red()), a), over_white(to_8bit(c.green()), a),
                         over_white(to_8bit(c.blue()), a));
        }
        break;
      }
      default:
        throw std::runtime_error("formato de píxel inesperado");
    }
  }
  return out;
}


// Largest declared image accepted before decoding: a small file can't demand a huge raster.
constexpr long long MAX_IMAGE_PIXELS = 64LL * 1000 * 1000;
// Qt's own ceiling on one decoded image, in MiB: 64 megapixels at 8 bytes (16-bit RGBA).
constexpr int IMAGE_ALLOCATION_LIMIT_MB = 512;

std::string image_error_text(QImageReader::ImageReaderError error) {
  switch (error) {
    case QImageReader::UnsupportedFormatError:
      return "formato de imagen no reconocido";
    case QImageReader::InvalidDataError:
      return "datos de imagen dañados, incompletos o demasiado grandes";
    case QImageReader::DeviceError:
      return "no se pudieron leer los datos de la imagen";
    case QImageReader::FileNotFoundError:
      return "no se encontraron los datos de la imagen";
    case QImageReader::UnknownError:
      break;
  }
  return "error desconocido al decodificar la imagen";
}

[[noreturn]] void bad_image(const std::string& error) {
  throw PayloadError("No se pudo abrir la imagen: " + error);
}

const char* const IMAGE_CUT_SHORT = "datos de imagen incompletos: el archivo termina antes que la imagen";
const char* const GIF_BACKGROUND_UNREAD =
    "el primer cuadro del GIF no cubre la imagen y su color de fondo no está definido";

// libjpeg takes data that ends inside the picture for a mere warning, and Qt's JPEG reader then
// returns the picture with its missing part filled in grey. The warning goes through Qt's message
// handler on the decoding thread, so image_to_images listens for it there while it decodes.
thread_local bool* t_jpeg_cut_short = nullptr;
std::atomic<QtMessageHandler> g_previous_message_handler{nullptr};

void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // The libjpeg warnings JWRN_HIT_MARKER and JWRN_JPEG_EOF: the scan data or the file ran out.
  if (t_jpeg_cut_short != nullptr && type == QtWarningMsg && context.category != nullptr &&
      std::strcmp(context.category, "qt.gui.imageio.jpeg") == 0 &&
      (message.contains(QStringLiteral("premature end of data segment")) ||
       message.contains(QStringLiteral("Premature end of JPEG file")))) {
    *t_jpeg_cut_short = true;
  }
  if (const QtMessageHandler previous = g_previous_message_handler.load()) {
    previous(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

// Notes on this thread whether the JPEG being decoded ends before its picture does.
struct JpegCutWatch {
  bool cut_short = false;
  JpegCutWatch() { t_jpeg_cut_short = &cut_short; }
  ~JpegCutWatch() { t_jpeg_cut_short = nullptr; }
  JpegCutWatch(const JpegCutWatch&) = delete;
  JpegCutWatch& operator=(const JpegCutWatch&) = delete;
};

// Makes every pixel of the image fully opaque and keeps its colour values. Qt reads a grey PNG of up
// to 8 bits as a table of the n grey levels k × 255 / (n − 1) and blanks the keyed entry (all
// zero, colour included); that entry gets back the one level that the other entries lack.
void make_opaque(QImage& img) {
  switch (img.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8: {
      QList<QRgb> colours = img.colorTable();
      const qsizetype n = colours.size();
      std::vector<bool> level_seen(256, false);
      qsizetype blank = -1;
      int blanks = 0;
      for (qsizetype i = 0; i < n; ++i) {
        if (colours[i] == 0) {
          blank = i;
          ++blanks;
        } else {
          colours[i] = qRgb(qRed(colours[i]), qGreen(colours[i]), qBlue(colours[i]));
          if (qRed(colours[i]) == qGreen(colours[i]) && qGreen(colours[i]) == qBlue(colours[i]))
            level_seen[static_cast<std::size_t>(qRed(colours[i]))] = true;
        }
      }
      if (blanks == 1 && n > 1) {
        int missing = -1, missing_count = 0;
        for (qsizetype k = 0; k < n; ++k) {
          const int level = static_cast<int>(k * 255 / (n - 1));
          if (!level_seen[static_cast<std::size_t>(level)]) {
            missing = level;
            ++missing_count;
          }
        }
        if (missing_count == 1) colours[blank] = qRgb(missing, missing, missing);
        else colours[blank] = qRgb(0, 0, 0);
      }
      img.setColorTable(colours);
      break;
    }
    case QImage::Format_ARGB32:
      for (int y = 0; y < img.height(); ++y) {
        auto* px = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) px[x] |= 0xFF000000u;
      }
      break;
    case QImage::Format_RGBA64:
      for (int y = 0; y < img.height(); ++y) {
        auto* px = reinterpret_cast<QRgba64*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) px[x].setAlpha(65535);
      }
      break;
    default:
      break;  // no alpha of its own, or premultiplied (not what the PNG reader gives)
  }
}

// How the reader of each format (Qt 6.4 and its image formats plugins) treats the image that it is
// handed to read into. A page must depend on the file's bytes alone, but a reader leaves the pixels
// that a damaged or sparse file does not give as the memory held them, which may be an earlier
// ticket of the same worker. So a reader that decodes into the image it is handed is handed one of
// ours, white beforehand; one that makes its own writes every pixel of it or fails (an animation,
// every pixel of its first frame's rectangle, and the page is white outside it). Formats not listed
// are refused: those of a plugin never checked so, and Apple's icns, whose reader leaves the pixels
// of a run-length icon that ends early as they were.
enum class QtCanvas {
  given,            // decodes into the image it is handed, when that has the size and format it declares
  given_with_gaps,  // the same, and may leave palette pixels unwritten (a BMP's skipped or missing ones)
  own,              // makes an image of its own and writes every pixel of it, or fails
};

struct QtFormat {
  std::string_view name;  // as QImageReader::format() gives it
  QtCanvas canvas;
};

constexpr std::array<QtFormat, 15> QT_FORMATS = {{
    {"bmp", QtCanvas::given_with_gaps},
    {"jpeg", QtCanvas::given},
    {"pbm", QtCanvas::given},
    {"pgm", QtCanvas::given},
    {"png", QtCanvas::given},
    {"ppm", QtCanvas::given},
    {"tiff", QtCanvas::given},
    {"xbm", QtCanvas::given},
    {"xpm", QtCanvas::given},
    {"gif", QtCanvas::own},  // cleared, or painted in its background colour (see gif_background_unread)
    {"ico", QtCanvas::own},
    {"mng", QtCanvas::own},  // cleared before its frame is drawn
    {"tga", QtCanvas::own},
    {"wbmp", QtCanvas::own},
    {"webp", QtCanvas::own},
}};

// A reader of the bytes that decides their format by their content and takes the pixels as stored.
struct QtReading {
  QByteArray bytes;
  QBuffer buffer;
  QImageReader reader;

  explicit QtReading(std::span<const std::uint8_t> data)
      : bytes(QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                      static_cast<qsizetype>(data.size()))),
        buffer(&bytes) {
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(false);  // pixels as stored: an orientation tag is not applied
  }
  QtReading(const QtReading&) = delete;
  QtReading& operator=(const QtReading&) = delete;
};

bool is_palette(QImage::Format format) {
  return format == QImage::Format_Mono || format == QImage::Format_MonoLSB ||
         format == QImage::Format_Indexed8;
}

// An image for a reader to decode into: of `size` and `format`, white, or of a palette format, with
// every index 0 or, with `ones`, every bit set. One that Qt would not allocate either (beyond the
// reader's allocation limit, counted as Qt counts it) is refused as Qt refuses it.
QImage make_canvas(QSize size, QImage::Format format, bool ones) {
  const long long bits = std::max(32, static_cast<int>(QImage::toPixelFormat(format).bitsPerPixel()));
  const long long bytes = (size.width() * bits + 31) / 32 * 4 * size.height();
  if (bytes > static_cast<long long>(IMAGE_ALLOCATION_LIMIT_MB) << 20) {
    bad_image(image_error_text(QImageReader::InvalidDataError));
  }
  QImage image(size, format);
  if (image.isNull()) bad_image(image_error_text(QImageReader::InvalidDataError));
  if (!is_palette(format)) {
    image.fill(Qt::white);
  } else {
    image.fill(!ones ? 0u : format == QImage::Format_Indexed8 ? 255u : 1u);
  }
  return image;
}

// The picture of `reading` read into a canvas of `size` and `format` (see make_canvas). A reader that
// makes an image of another size or format instead reads again, into a canvas of that one.
QImage read_into(std::span<const std::uint8_t> data, QtReading& reading, QSize size, QImage::Format format,
                 bool ones) {
  QImage image;
  if (!size.isEmpty() && format != QImage::Format_Invalid) image = make_canvas(size, format, ones);
  const qint64 ours = image.cacheKey() >> 32;  // the serial number of the canvas, 0 for none
  if (!reading.reader.read(&image) || image.isNull()) bad_image(image_error_text(reading.reader.error()));
  if (ours != 0 && image.cacheKey() >> 32 == ours) return image;
  QtReading again(data);
  QImage fitting = make_canvas(image.size(), image.format(), ones);
  const qint64 serial = fitting.cacheKey() >> 32;
  if (!again.reader.read(&fitting) || fitting.isNull()) bad_image(image_error_text(again.reader.error()));
  if (fitting.cacheKey() >> 32 != serial) bad_image(image_error_text(QImageReader::UnknownError));
  return fitting;
}

struct QtPicture {
  QImage image;
  // Of a reader that may leave palette pixels unwritten: the same picture read into a canvas of
  // other indices, so that the pixels where the two differ are those not drawn.
  QImage other;
  QRect drawn;  // the first frame's rectangle, where the reader names one
};

// The first picture of the bytes, read as `kind` says its reader must be.
QtPicture read_picture(std::span<const std::uint8_t> data, QtReading& reading, QtCanvas kind) {
  QtPicture picture;
  if (kind == QtCanvas::own) {
    if (!reading.reader.read(&picture.image) || picture.image.isNull()) {
      bad_image(image_error_text(reading.reader.error()));
    }
    picture.drawn = reading.reader.currentImageRect();
    return picture;
  }
  QSize size = reading.reader.size();
  size.setHeight(std::abs(size.height()));  // a top-down BMP declares its height negative
  picture.image = read_into(data, reading, size, reading.reader.imageFormat(), false);
  if (kind == QtCanvas::given_with_gaps && is_palette(picture.image.format())) {
    QtReading again(data);
    picture.other = read_into(data, again, picture.image.size(), picture.image.format(), true);
  }
  return picture;
}

// Makes white in `grey`, the picture's page pixel for pixel, what the reader did not draw: what lies
// outside the first frame's rectangle, and where the two readings of a palette picture differ.
void whiten_undrawn(PageImage& grey, const QtPicture& picture) {
  const int w = grey.width;
  const QRect page(0, 0, w, grey.height);
  if (picture.drawn.isValid() && picture.drawn != page) {
    const QRect inside = picture.drawn.intersected(page);
    for (int y = 0; y < grey.height; ++y) {
      std::uint8_t* row = grey.pixels.data() + static_cast<std::size_t>(y) * w;
      if (inside.isEmpty() || y < inside.top() || y > inside.bottom()) {
        std::fill(row, row + w, 255);
      } else {
        std::fill(row, row + inside.left(), 255);
        std::fill(row + inside.right() + 1, row + w, 255);
      }
    }
  }
  if (picture.other.isNull()) return;
  const QImage::Format format = picture.image.format();
  for (int y = 0; y < grey.height; ++y) {
    const uchar* a = picture.image.constScanLine(y);
    const uchar* b = picture.other.constScanLine(y);
    std::uint8_t* row = grey.pixels.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      bool undrawn = false;
      if (format == QImage::Format_Indexed8) {
        undrawn = a[x] != b[x];
      } else {
        const int bit = format == QImage::Format_Mono ? 0x80 >> (x & 7) : 1 << (x & 7);
        undrawn = ((a[x >> 3] ^ b[x >> 3]) & bit) != 0;
      }
      if (undrawn) row[x] = 255;
    }
  }
}

[[noreturn]] void image_too_tall() {
  throw PayloadError("La imagen supera el alto máximo (" + std::to_string(MAX_HEIGHT_PX) + " px)");
}

}  // namespace

std::vector<PageImage> image_to_images(std::span<const std::uint8_t> data, int width_px, ImageDecoders decoders) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  if (decoders == ImageDecoders::fastest) {
    std::optional<PageImage> grey = png_to_grey(data, width_px, MAX_IMAGE_PIXELS);
    if (!grey) grey = jpeg_to_grey(data, width_px, MAX_IMAGE_PIXELS);
    if (grey) {
      std::vector<PageImage> pages;
      pages.push_back(fit_width(std::move(*grey), width_px));
      return pages;
    }
  }
  static std::once_flag setup_once;
  std::call_once(setup_once, [] {
    QImageReader::setAllocationLimit(IMAGE_ALLOCATION_LIMIT_MB);
    g_previous_message_handler.store(qInstallMessageHandler(qt_message));
  });

  QtReading reading(data);
  // The size the header declares, before anything is decoded.
  const QSize declared = reading.reader.size();
  if (declared.isValid() &&
      static_cast<long long>(declared.width()) * declared.height() > MAX_IMAGE_PIXELS) {
    bad_image("la imagen declara " + std::to_string(declared.width()) + "x" +
               std::to_string(declared.height()) + " px; el máximo es " +
               std::to_string(MAX_IMAGE_PIXELS / 1000000) + " megapíxeles");
  }
  const QByteArray name = reading.reader.format();
  if (name.isEmpty()) bad_image(image_error_text(QImageReader::UnsupportedFormatError));
  const std::string_view format(name.constData(), static_cast<std::size_t>(name.size()));
  const auto known =
      std::find_if(QT_FORMATS.begin(), QT_FORMATS.end(), [&](const QtFormat& f) { return f.name == format; });
  if (known == QT_FORMATS.end()) bad_image("formato de imagen no admitido: " + std::string(format));
  QtPicture picture;
  {
    JpegCutWatch jpeg;
    picture = read_picture(data, reading, known->canvas);
    if (jpeg.cut_short || bmp_cut_short(data) || gif_cut_short(data)) bad_image(IMAGE_CUT_SHORT);
    if (gif_background_unread(data)) bad_image(GIF_BACKGROUND_UNREAD);
  }
  QImage& decoded = picture.image;
  // Qt turns the colour key of a PNG without alpha (a tRNS chunk) into alpha: the key makes
  // nothing transparent here.
  if (png_without_alpha(data)) make_opaque(decoded);

  // The fitted height is known from the sizes alone: refuse an over-tall result before the grey
  // conversion and the resize allocate anything.
  const long long fitted_rows =
      decoded.width() == width_px ? decoded.height() : fitted_height(decoded.width(), decoded.height(), width_px);
  if (fitted_rows > MAX_HEIGHT_PX) image_too_tall();

  PageImage grey = to_grey(decoded);
  whiten_undrawn(grey, picture);
  picture = QtPicture();
  PageImage fitted = fit_width(std::move(grey), width_px);
  if (fitted.height > MAX_HEIGHT_PX) image_too_tall();
  std::vector<PageImage> pages;
  pages.push_back(std::move(fitted));
  return pages;
}

}  // namespace agent
