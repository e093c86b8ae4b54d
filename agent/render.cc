#include "agent/render.h"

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
#include <QChar>
#include <QImage>
#include <QImageReader>
#include <QMessageLogContext>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "agent/log.h"
#include "agent/text.h"

namespace agent {

// The text-page font, embedded at build time.
extern const unsigned char FONT_DEJAVU_SANS_MONO[];
extern const std::size_t FONT_DEJAVU_SANS_MONO_SIZE;

namespace {

constexpr std::string_view LOGGER = "agent.render";

// ---------------------------------------------------------------------------------------------
// Payload decoding

const char* const MSG_EMPTY_FIELD = "El campo 'archivo' está vacío";
const char* const MSG_EMPTY_DATA = "El archivo decodificado está vacío";

[[noreturn]] void _bad_base64(const std::string& detail) {
  throw PayloadError("El campo 'archivo' no es base64 válido: " + detail);
}

// Length of the UTF-8 sequence that `lead` starts (1 for stray bytes, so scanning moves on).
std::size_t _utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// The code point that starts at `at`, with the bytes it takes; nothing for ill-formed UTF-8.
struct CodePoint {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

CodePoint _code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  const std::size_t length = std::min(_utf8_length(lead), text.size() - at);
  const std::string_view bytes = text.substr(at, length);
  if (!is_valid_utf8(bytes)) return {0xFFFD, 1, false};
  const std::u32string decoded = to_u32(bytes);
  if (decoded.size() != 1) return {0xFFFD, 1, false};
  return {decoded[0], length, true};
}

// Letters and digits of any script, "_", "/", "+", "." and "-".
bool _is_media_type_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '/' || c == '+' || c == '.' || c == '-';
  }
  return QChar::isLetterOrNumber(c);
}

// Matches `lower` (ASCII, lower case) at `at` ignoring case as Unicode does: besides the ASCII
// upper-case letters, U+017F LATIN SMALL LETTER LONG S folds to "s". Returns the bytes matched.
std::optional<std::size_t> _match_ignoring_case(std::string_view text, std::size_t at,
                                                std::string_view lower) {
  std::size_t pos = at;
  for (char want : lower) {
    if (pos >= text.size()) return std::nullopt;
    const CodePoint cp = _code_point_at(text, pos);
    if (!cp.valid) return std::nullopt;
    char32_t c = cp.code;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x017F) c = 's';
    if (c != static_cast<char32_t>(want)) return std::nullopt;
    pos += cp.length;
  }
  return pos - at;
}

struct DataUrlPrefix {
  std::size_t length = 0;  // bytes of the whole prefix, ";base64," included
  std::string media_type;  // as written
};

// "data:", one or more media-type characters, ";base64,"; anything else is no prefix.
std::optional<DataUrlPrefix> _data_url_prefix(std::string_view text) {
  const auto head = _match_ignoring_case(text, 0, "data:");
  if (!head) return std::nullopt;
  std::size_t pos = *head;
  const std::size_t media_start = pos;
  while (pos < text.size()) {
    const CodePoint cp = _code_point_at(text, pos);
    if (!cp.valid || !_is_media_type_char(cp.code)) break;
    pos += cp.length;
  }
  if (pos == media_start) return std::nullopt;
  const auto tail = _match_ignoring_case(text, pos, ";base64,");
  if (!tail) return std::nullopt;
  return DataUrlPrefix{pos + *tail, std::string(text.substr(media_start, pos - media_start))};
}

// Values of the base64 alphabet (RFC 4648, section 4), and markers for the other bytes.
constexpr std::uint8_t B64_PAD = 64;
constexpr std::uint8_t B64_SPACE = 65;     // ASCII white space, dropped
constexpr std::uint8_t B64_NON_ASCII = 66; // start of a multi-byte character
constexpr std::uint8_t B64_INVALID = 67;

constexpr std::array<std::uint8_t, 256> _base64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = B64_INVALID;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = B64_PAD;
  // \t \n \v \f \r, the information separators U+001C..U+001F and the space.
  for (int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}) t[c] = B64_SPACE;
  for (int c = 0x80; c < 0x100; ++c) t[c] = B64_NON_ASCII;
  return t;
}

constexpr std::array<std::uint8_t, 256> BASE64 = _base64_table();

// Strict RFC 4648 decoding of `text` with every Unicode white space character removed first.
// One or two "=" after a complete group of four (as in "YWJj=") are refused.
std::vector<std::uint8_t> _decode_base64_strict(std::string_view text) {
  // Written through a pointer into a buffer of the largest possible size, cut to size at the end.
  std::vector<std::uint8_t> buffer(text.size() / 4 * 3 + 3);
  std::uint8_t* out = buffer.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::uint32_t acc = 0;
  int in_group = 0;  // data characters of the current group of four
  int pad = 0;
  std::size_t i = 0;
  while (i < size) {
    // Whole groups of four data characters, the common case.
    if (in_group == 0 && pad == 0) {
      while (i + 4 <= size) {
        const std::uint32_t a = BASE64[p[i]], b = BASE64[p[i + 1]], c = BASE64[p[i + 2]],
                            d = BASE64[p[i + 3]];
        if ((a | b | c | d) >= 64) break;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
        out += 3;
        i += 4;
      }
      if (i >= size) break;
    }
    const std::uint8_t v = BASE64[p[i]];
    if (v < 64) {
      if (pad > 0) _bad_base64("hay datos después del relleno '='");
      acc = acc << 6 | v;
      if (++in_group == 4) {
        out[0] = static_cast<std::uint8_t>(acc >> 16);
        out[1] = static_cast<std::uint8_t>(acc >> 8);
        out[2] = static_cast<std::uint8_t>(acc);
        out += 3;
        acc = 0;
        in_group = 0;
      }
      ++i;
    } else if (v == B64_PAD) {
      ++pad;
      ++i;
    } else if (v == B64_SPACE) {
      ++i;
    } else if (v == B64_NON_ASCII) {
      const CodePoint cp = _code_point_at(text, i);
      if (!cp.valid) _bad_base64("contiene bytes que no son UTF-8");
      if (!is_unicode_space(cp.code)) {
        _bad_base64("carácter no permitido " + quote_literal(text.substr(i, cp.length)));
      }
      i += cp.length;
    } else {
      _bad_base64("carácter no permitido " + quote_literal(text.substr(i, 1)));
    }
  }
  if (pad > 2) _bad_base64("más de dos '=' de relleno");
  switch (in_group) {
    case 0:
      if (pad > 0) _bad_base64("relleno '=' sobrante");
      break;
    case 1:
      _bad_base64("longitud incorrecta (grupo final incompleto)");
    case 2:
      if (pad != 2) _bad_base64(pad == 0 ? "falta el relleno '='" : "relleno '=' incorrecto");
      *out++ = static_cast<std::uint8_t>(acc >> 4);
      break;
    case 3:
      if (pad != 1) _bad_base64(pad == 0 ? "falta el relleno '='" : "relleno '=' incorrecto");
      *out++ = static_cast<std::uint8_t>(acc >> 10);
      *out++ = static_cast<std::uint8_t>(acc >> 2);
      break;
  }
  buffer.resize(static_cast<std::size_t>(out - buffer.data()));
  return buffer;
}

// Offset of the first character that is not Unicode white space (text.size() when there is none).
// Ill-formed bytes are never white space.
std::size_t _skip_leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint cp = _code_point_at(text, at);
    if (!cp.valid || !is_unicode_space(cp.code)) break;
    at += cp.length;
  }
  return at;
}

bool _starts_with(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> sig) {
  return data.size() >= sig.size() && std::equal(sig.begin(), sig.end(), data.begin());
}

// ---------------------------------------------------------------------------------------------
// Greyscale conversion

// ITU-R BT.601 luma.
inline std::uint8_t _luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b) / 1000);
}

// Source-over of a non-premultiplied channel onto white.
inline unsigned _over_white(unsigned c, unsigned a) { return (c * a + 255 * (255 - a) + 127) / 255; }

// 16-bit channel to 8 bits, to the nearest value.
inline unsigned _to_8bit(unsigned v) { return (v * 255 + 32767) / 65535; }

// A decoded image (QtPdf render or QImageReader result) composited over white where it has alpha
// and reduced to 8-bit BT.601 grey, in one pass over the pixels.
PageImage _to_grey(const QImage& source) {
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
      palette[i] = _luma(_over_white(qRed(c), a), _over_white(qGreen(c), a), _over_white(qBlue(c), a));
    }
  }

  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * w;
    const uchar* line = img->constScanLine(y);
    switch (format) {
      case QImage::Format_RGB32: {
        const auto* px = reinterpret_cast<const QRgb*>(line);
        for (int x = 0; x < w; ++x) dst[x] = _luma(qRed(px[x]), qGreen(px[x]), qBlue(px[x]));
        break;
      }
      case QImage::Format_ARGB32: {
        const auto* px = reinterpret_cast<const QRgb*>(line);
        for (int x = 0; x < w; ++x) {
          const QRgb c = px[x];
          const unsigned a = static_cast<unsigned>(qAlpha(c));
          if (a == 255) {
            dst[x] = _luma(qRed(c), qGreen(c), qBlue(c));
          } else if (a == 0) {
            dst[x] = 255;  // nothing drawn: the white underneath
          } else {
            dst[x] = _luma(_over_white(qRed(c), a), _over_white(qGreen(c), a), _over_white(qBlue(c), a));
          }
        }
        break;
      }
      case QImage::Format_ARGB32_Premultiplied: {
        // Premultiplied: colour over white is c + (255 - a).
        const auto* px = reinterpret_cast<const QRgb*>(line);
        for (int x = 0; x < w; ++x) {
          const QRgb c = px[x];
          const unsigned rest = 255 - static_cast<unsigned>(qAlpha(c));
          dst[x] = _luma(std::min(255u, qRed(c) + rest), std::min(255u, qGreen(c) + rest),
                         std::min(255u, qBlue(c) + rest));
        }
        break;
      }
      case QImage::Format_Grayscale8:
        std::memcpy(dst, line, static_cast<std::size_t>(w));
        break;
      case QImage::Format_Grayscale16: {
        const auto* px = reinterpret_cast<const quint16*>(line);
        for (int x = 0; x < w; ++x) dst[x] = static_cast<std::uint8_t>(_to_8bit(px[x]));
        break;
      }
      case QImage::Format_Indexed8:
        for (int x = 0; x < w; ++x) dst[x] = palette[line[x]];
        break;
      case QImage::Format_RGBX64:
      case QImage::Format_RGBA64:
      case QImage::Format_RGBA64_Premultiplied: {
        const bool premultiplied = format == QImage::Format_RGBA64_Premultiplied;
        const auto* px = reinterpret_cast<const QRgba64*>(line);
        for (int x = 0; x < w; ++x) {
          const QRgba64 c = premultiplied ? px[x].unpremultiplied() : px[x];
          const unsigned a = format == QImage::Format_RGBX64 ? 255u : _to_8bit(c.alpha());
          dst[x] = _luma(_over_white(_to_8bit(c.red()), a), _over_white(_to_8bit(c.green()), a),
                         _over_white(_to_8bit(c.blue()), a));
        }
        break;
      }
      default:
        throw std::runtime_error("formato de píxel inesperado");
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Resizing

// height * width_px / width as an exact fraction, rounded half to even, at least 1.
long long _fitted_height(long long width, long long height, long long width_px) {
  const long long num = height * width_px;
  long long q = num / width;
  const long long twice_rest = 2 * (num % width);
  if (twice_rest > width || (twice_rest == width && q % 2 == 1)) ++q;
  return std::max(1LL, q);
}

double _lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of one output sample of a 1-D Lanczos-3 resampling.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// Pixel centres are aligned (source x = (dest x + 0.5) / scale - 0.5); when reducing, the kernel
// is widened by the reduction so that every source pixel contributes.
std::vector<Taps> _lanczos_taps(int src, int dst) {
  const double scale = static_cast<double>(dst) / src;
  const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = 3.0 * stretch;
  std::vector<Taps> taps(static_cast<std::size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(src, static_cast<int>(std::ceil(centre + support)));
    Taps& t = taps[static_cast<std::size_t>(i)];
    t.first = lo;
    double sum = 0.0;
    std::vector<double> w;
    for (int j = lo; j < hi; ++j) {
      const double v = _lanczos3((j + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || sum == 0.0) {  // cannot happen for src >= 1; keep the nearest pixel
      t.first = std::clamp(static_cast<int>(centre), 0, src - 1);
      t.weights = {1.0f};
      continue;
    }
    t.weights.reserve(w.size());
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return taps;
}

inline std::uint8_t _clamp_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Separable Lanczos-3, for the sizes libswscale refuses or scales in two passes.
PageImage _lanczos_resize(const PageImage& img, int width, int height) {
  const std::vector<Taps> htaps = _lanczos_taps(img.width, width);
  const std::vector<Taps> vtaps = _lanczos_taps(img.height, height);
  // Horizontal pass into floats, then vertical pass into bytes.
  std::vector<float> mid(static_cast<std::size_t>(width) * static_cast<std::size_t>(img.height));
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y) * img.width;
    float* out = mid.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const Taps& t = htaps[static_cast<std::size_t>(x)];
      float sum = 0.0f;
      for (std::size_t k = 0; k < t.weights.size(); ++k) sum += t.weights[k] * row[t.first + k];
      out[x] = sum;
    }
  }
  PageImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::vector<float> acc(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    const Taps& t = vtaps[static_cast<std::size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float wk = t.weights[k];
      const float* row = mid.data() + static_cast<std::size_t>(t.first + k) * width;
      for (int x = 0; x < width; ++x) acc[x] += wk * row[x];
    }
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) out[x] = _clamp_byte(acc[x]);
  }
  return result;
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

struct AvDeleter {
  void operator()(std::uint8_t* p) const { av_free(p); }
};

// libswscale's SIMD code reads and writes past the end of rows and planes (valgrind shows it
// on exact-size buffers), so it works on copies with aligned, padded rows and spare bytes.
constexpr int SWS_ALIGN = 64;

struct SwsPlane {
  std::unique_ptr<std::uint8_t, AvDeleter> data;
  int stride = 0;
};

SwsPlane _sws_plane(int width, int height) {
  SwsPlane plane;
  plane.stride = (width + SWS_ALIGN - 1) / SWS_ALIGN * SWS_ALIGN;
  const std::size_t size = static_cast<std::size_t>(plane.stride) * (static_cast<std::size_t>(height) + 1) + SWS_ALIGN;
  plane.data.reset(static_cast<std::uint8_t*>(av_mallocz(size)));
  if (!plane.data) throw std::bad_alloc();
  return plane;
}

// Lanczos through libswscale; nothing when it refuses the sizes. SWS_ACCURATE_RND keeps flat
// areas exact (without it black comes out as 1 to 13 on large reductions).
std::optional<PageImage> _swscale_resize(const PageImage& img, int width, int height) {
  std::unique_ptr<SwsContext, SwsDeleter> ctx(
      sws_getContext(img.width, img.height, AV_PIX_FMT_GRAY8, width, height, AV_PIX_FMT_GRAY8,
                     SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (!ctx) return std::nullopt;
  SwsPlane in = _sws_plane(img.width, img.height);
  for (int y = 0; y < img.height; ++y) {
    std::memcpy(in.data.get() + static_cast<std::size_t>(y) * in.stride,
                img.pixels.data() + static_cast<std::size_t>(y) * img.width, static_cast<std::size_t>(img.width));
  }
  SwsPlane out = _sws_plane(width, height);
  const std::uint8_t* src[4] = {in.data.get(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {in.stride, 0, 0, 0};
  std::uint8_t* dst[4] = {out.data.get(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {out.stride, 0, 0, 0};
  if (sws_scale(ctx.get(), src, src_stride, 0, img.height, dst, dst_stride) != height) return std::nullopt;
  in.data.reset();
  PageImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(result.pixels.data() + static_cast<std::size_t>(y) * width,
                out.data.get() + static_cast<std::size_t>(y) * out.stride, static_cast<std::size_t>(width));
  }
  return result;
}

// The largest reduction, in either direction, left to libswscale.
constexpr long long MAX_SWS_REDUCTION = 64;

// fit_width for an image that may be moved from.
PageImage _fit_width(PageImage img, int width_px) {
  if (img.width == width_px) return img;
  return fit_width(img, width_px);
}

// ---------------------------------------------------------------------------------------------
// PDF

std::string _pdf_error_text(QPdfDocument::Error error) {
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

// ---------------------------------------------------------------------------------------------
// Images

// Largest declared image accepted before decoding: a small file can't demand a huge raster.
constexpr long long MAX_IMAGE_PIXELS = 64LL * 1000 * 1000;
// Qt's own ceiling on one decoded image, in MiB: 64 megapixels at 8 bytes (16-bit RGBA).
constexpr int IMAGE_ALLOCATION_LIMIT_MB = 512;

std::string _image_error_text(QImageReader::ImageReaderError error) {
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

[[noreturn]] void _bad_image(const std::string& error) {
  throw PayloadError("No se pudo abrir la imagen: " + error);
}

const char* const IMAGE_CUT_SHORT = "datos de imagen incompletos: el archivo termina antes que la imagen";

// libjpeg takes data that ends inside the picture for a mere warning, and Qt's JPEG reader then
// returns the picture with its missing part filled in grey. The warning goes through Qt's message
// handler on the decoding thread, so image_to_images listens for it there while it decodes.
thread_local bool* t_jpeg_cut_short = nullptr;
std::atomic<QtMessageHandler> g_previous_message_handler{nullptr};

void _qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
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

std::uint32_t _le(std::span<const std::uint8_t> data, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | data[at + static_cast<std::size_t>(i)];
  return v;
}

// Qt's BMP reader takes pixel data that ends early for complete and leaves the missing rows as
// they come. An uncompressed BMP states where its pixels start and, by its size and depth, how many
// bytes they take, so a shorter file is known to be cut. Headers that can't be read so are left
// to the reader.
bool _bmp_cut_short(std::span<const std::uint8_t> data) {
  if (data.size() < 26 || data[0] != 'B' || data[1] != 'M') return false;
  const std::uint32_t offset = _le(data, 10, 4);
  const std::uint32_t header = _le(data, 14, 4);
  long long width = 0, height = 0;
  std::uint32_t depth = 0, compression = 0;
  if (header == 12) {  // BITMAPCOREHEADER
    width = _le(data, 18, 2);
    height = _le(data, 20, 2);
    depth = _le(data, 24, 2);
  } else if (header >= 40 && data.size() >= 34) {  // BITMAPINFOHEADER and its successors
    width = static_cast<std::int32_t>(_le(data, 18, 4));
    height = static_cast<std::int32_t>(_le(data, 22, 4));
    depth = _le(data, 28, 2);
    compression = _le(data, 30, 4);
  } else {
    return false;
  }
  // BI_RGB, BI_BITFIELDS and BI_ALPHABITFIELDS store rows as they are; RLE and JPEG/PNG do not.
  if (compression != 0 && compression != 3 && compression != 6) return false;
  const bool known_depth =
      depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  if (width <= 0 || height == 0 || !known_depth) return false;
  const long long row = (width * depth + 31) / 32 * 4;  // rows are padded to 4 bytes
  const long long start = std::max<long long>(offset, 14LL + header);
  const long long size = static_cast<long long>(data.size());
  // Whole rows present, counted by division so that no product can overflow.
  return size < start || (size - start) / row < std::llabs(height);
}

// Qt's GIF reader likewise returns a first frame whose image data ends early. The blocks of a GIF
// (the GIF89a format) are walked up to the end of the first frame's data: a file that ends
// before it is cut. What comes after the first frame is not used.
bool _gif_cut_short(std::span<const std::uint8_t> data) {
  if (data.size() < 13 || std::memcmp(data.data(), "GIF8", 4) != 0) return false;
  const std::size_t size = data.size();
  auto colour_table = [](std::uint8_t flags) -> std::size_t {
    return (flags & 0x80) != 0 ? 3u << ((flags & 0x07) + 1) : 0;
  };
  // Skips data sub-blocks (a length byte, then that many bytes) up to the empty one; false when
  // the data ends first.
  auto skip_sub_blocks = [&](std::size_t& at) {
    while (at < size) {
      const std::uint8_t length = data[at++];
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  std::size_t at = 13 + colour_table(data[10]);  // header, logical screen, global colours
  while (at < size) {
    const std::uint8_t introducer = data[at];
    if (introducer == 0x21) {  // extension: label, then sub-blocks
      at += 2;
      if (!skip_sub_blocks(at)) return true;
    } else if (introducer == 0x2C) {  // image descriptor, local colours, LZW code size, data
      if (at + 10 > size) return true;
      at += 10 + colour_table(data[at + 9]);
      ++at;
      return !skip_sub_blocks(at);
    } else {
      return false;  // the trailer or something else: the reader's own judgement stands
    }
  }
  return true;
}

// A PNG of colour type 0 (grey) or 2 (RGB) has neither an alpha channel nor a palette. Qt turns
// the colour key of such a file's tRNS chunk into alpha; here the key makes nothing transparent.
bool _png_without_alpha(std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (data.size() < 26 || !std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), data.begin())) return false;
  if (std::memcmp(data.data() + 12, "IHDR", 4) != 0) return false;
  return data[25] == 0 || data[25] == 2;
}

// Makes every pixel of the image fully opaque and keeps its colour values. Qt reads a grey PNG of up
// to 8 bits as a table of the n grey levels k × 255 / (n − 1) and blanks the keyed entry (all
// zero, colour included); that entry gets back the one level that the other entries lack.
void _make_opaque(QImage& img) {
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

[[noreturn]] void _image_too_tall() {
  throw PayloadError("La imagen supera el alto máximo (" + std::to_string(MAX_HEIGHT_PX) + " px)");
}

// ---------------------------------------------------------------------------------------------
// Text

// Text pages are bounded so that a huge text can't take unbounded memory.
constexpr long long MAX_TEXT_HEIGHT_PX = 200000;
constexpr int TEXT_MARGIN_PX = 8;

int _line_height(int font_size) { return 13 * font_size / 10; }

// The embedded DejaVu Sans Mono on a FreeType library of its own. A face and its library serve
// one thread at a time; text pages draw in parallel, each on a face taken from the pool below.
struct FontFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;

  FontFace() {
    if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("no se pudo iniciar FreeType");
    if (FT_New_Memory_Face(library, FONT_DEJAVU_SANS_MONO, static_cast<FT_Long>(FONT_DEJAVU_SANS_MONO_SIZE), 0,
                           &face) != 0) {
      FT_Done_FreeType(library);
      throw std::runtime_error("no se pudo cargar la fuente de texto");
    }
  }
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
};

// Faces not in use. There are never more than the text pages that were drawn at one time, and
// they are never destroyed, so a request thread still drawing at process exit can't meet a
// freed face.
struct FontPool {
  std::mutex mutex;
  std::vector<FontFace*> idle;  // guarded by mutex; its capacity is at least `created`
  std::size_t created = 0;      // guarded by mutex
};

FontPool& _font_pool() {
  static FontPool* pool = new FontPool();
  return *pool;
}

// A face for the use of one text page, given back to the pool when the page is drawn.
class FontLease {
 public:
  FontLease() {
    FontPool& pool = _font_pool();
    {
      std::lock_guard lock(pool.mutex);
      if (!pool.idle.empty()) {
        font_ = pool.idle.back();
        pool.idle.pop_back();
        return;
      }
    }
    auto fresh = std::make_unique<FontFace>();  // loaded outside the lock
    std::lock_guard lock(pool.mutex);
    pool.idle.reserve(pool.created + 1);
    ++pool.created;
    font_ = fresh.release();
  }
  ~FontLease() {
    FontPool& pool = _font_pool();
    std::lock_guard lock(pool.mutex);
    pool.idle.push_back(font_);  // within the capacity reserved when the face was made
  }
  FontLease(const FontLease&) = delete;
  FontLease& operator=(const FontLease&) = delete;

  FontFace& operator*() const { return *font_; }

 private:
  FontFace* font_ = nullptr;
};

// The text-page font at `size` pixels, or at the default size when FreeType refuses that size.
FT_Face _font(FontFace& font, int size) {
  if (FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(size)) != 0 &&
      FT_Set_Pixel_Sizes(font.face, 0, DEFAULT_FONT_SIZE) != 0) {
    throw std::runtime_error("la fuente de texto no admite el tamaño " + std::to_string(size));
  }
  return font.face;
}

// One rendered glyph: its coverage bitmap, where it sits against the pen and baseline, and the
// pen's advance.
struct Glyph {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  int advance = 0;
  std::vector<std::uint8_t> coverage;
};

// Glyphs of one text page, each rendered by FreeType once.
class GlyphCache {
 public:
  explicit GlyphCache(FT_Face face) : face_(face) {}

  const Glyph& get(char32_t c) {
    const FT_UInt index = FT_Get_Char_Index(face_, c);  // 0, the font's own "missing" glyph, when absent
    auto it = glyphs_.find(index);
    if (it != glyphs_.end()) return it->second;
    Glyph g;
    if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT) == 0 &&
        FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) == 0) {
      const FT_GlyphSlot slot = face_->glyph;
      const FT_Bitmap& bm = slot->bitmap;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      g.width = static_cast<int>(bm.width);
      g.rows = static_cast<int>(bm.rows);
      g.advance = static_cast<int>(slot->advance.x >> 6);
      g.coverage.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.rows));
      for (int row = 0; row < g.rows; ++row) {
        std::memcpy(g.coverage.data() + static_cast<std::size_t>(row) * g.width,
                    bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch, static_cast<std::size_t>(g.width));
      }
    }
    return glyphs_.emplace(index, std::move(g)).first->second;
  }

 private:
  FT_Face face_;
  std::unordered_map<FT_UInt, Glyph> glyphs_;
};

// Draws one line in black with its top-left corner at (x, top); glyphs past the edges are cut.
void _draw_line(GlyphCache& glyphs, int ascender, std::u32string_view line, int x, int top, PageImage& page) {
  const int baseline = top + ascender;
  int pen = x;
  for (char32_t c : line) {
    if (pen >= page.width) break;
    const Glyph& g = glyphs.get(c);
    const int left = pen + g.left;
    const int glyph_top = baseline - g.top;
    const int col_begin = std::max(0, -left);
    const int col_end = std::min(g.width, page.width - left);
    for (int row = 0; row < g.rows; ++row) {
      const int y = glyph_top + row;
      if (y < 0 || y >= page.height) continue;
      const std::uint8_t* src = g.coverage.data() + static_cast<std::size_t>(row) * g.width;
      std::uint8_t* dst = page.pixels.data() + static_cast<std::size_t>(y) * page.width;
      for (int col = col_begin; col < col_end; ++col) {
        const unsigned coverage = src[col];
        std::uint8_t& px = dst[left + col];
        if (coverage != 0) px = static_cast<std::uint8_t>((px * (255 - coverage) + 127) / 255);
      }
    }
    pen += g.advance;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DecodedPayload decode_base64(const Json& archivo) {
  if (!archivo.is_string()) throw PayloadError(MSG_EMPTY_FIELD);
  // Trimming and then removing all white space from the payload comes to the same as skipping
  // the leading white space here (the data-URL prefix must come first) and every other white
  // space character in the decoder; that saves a copy and a pass over a payload of megabytes.
  std::string_view text = archivo.get_ref<const std::string&>();
  text.remove_prefix(_skip_leading_space(text));
  if (text.empty()) throw PayloadError(MSG_EMPTY_FIELD);

  DecodedPayload result;
  if (const auto prefix = _data_url_prefix(text)) {
    result.tipo = to_lower(prefix->media_type);
    text.remove_prefix(prefix->length);
  }
  result.data = _decode_base64_strict(text);
  if (result.data.empty()) throw PayloadError(MSG_EMPTY_DATA);
  return result;
}

std::string detect_kind(std::span<const std::uint8_t> data, const std::optional<std::string>& tipo) {
  const std::string t = tipo ? to_lower(*tipo) : std::string();
  if (_starts_with(data, {0x25, 0x50, 0x44, 0x46, 0x2D})) return "pdf";  // "%PDF-"
  if (_starts_with(data, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) ||  // PNG
      _starts_with(data, {0xFF, 0xD8, 0xFF}) ||                                // JPEG
      _starts_with(data, {0x42, 0x4D})) {                                      // "BM": BMP
    return "image";
  }
  if (t.find("pdf") != std::string::npos) return "pdf";
  if (t.starts_with("image/")) return "image";
  if (t.starts_with("text/")) return "text";
  throw PayloadError("Tipo de archivo no soportado: " + (t.empty() ? std::string("desconocido") : t));
}

std::vector<PageImage> pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  // QtPdf reads pages lazily from the device, so the buffer is declared first and outlives the
  // document. QtPdf serialises all PDFium calls behind its own process-wide lock.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(pdf_bytes.data()),
                                             static_cast<qsizetype>(pdf_bytes.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&buffer);

  // QtPdf gives status Error without an error value when a page that the page tree counts can't
  // be found, and when the tree counts none. PDFium did open the document then, and its page count
  // (the tree's /Count) stands: the limit applies to it, and a missing page fails when it is loaded.
  const bool pages_missing =
      document.status() == QPdfDocument::Status::Error && document.error() == QPdfDocument::Error::None;
  if (document.status() != QPdfDocument::Status::Ready && !pages_missing) {
    throw PayloadError("No se pudo abrir el PDF: " + _pdf_error_text(document.error()));
  }
  const int count = document.pageCount();
  if (count > MAX_PAGES) {
    throw PayloadError("El PDF tiene " + std::to_string(count) + " páginas; el máximo es " +
                       std::to_string(MAX_PAGES));
  }

  QPdfDocumentRenderOptions options;
  options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
  std::vector<PageImage> pages;
  pages.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    const QSizeF points = document.pagePointSize(index);
    if (!points.isValid()) {  // QtPdf's answer for a page that PDFium can't load
      throw std::runtime_error("no se pudo cargar la página " + std::to_string(index + 1) + " del PDF");
    }
    const double width_pt = points.width();
    const double height_pt = points.height();
    const double scale = width_pt > 0 ? width_px / width_pt : 1.0;
    if (height_pt * scale > MAX_HEIGHT_PX) {
      throw PayloadError("La página " + std::to_string(index + 1) + " supera el alto máximo (" +
                         std::to_string(MAX_HEIGHT_PX) + " px)");
    }
    const QSize size(static_cast<int>(std::max(1LL, round_half_even(width_pt * scale))),
                     static_cast<int>(std::max(1LL, round_half_even(height_pt * scale))));
    PageImage grey;
    {
      const QImage rendered = document.render(index, size, options);
      if (rendered.isNull()) {
        throw std::runtime_error("no se pudo rasterizar la página " + std::to_string(index + 1) + " del PDF");
      }
      grey = _to_grey(rendered);
    }
    if (log_enabled(Level::debug)) {
      log_debug(LOGGER, fmt::format("Página {} rasterizada: {}x{} px (escala {:.3f})", index + 1, grey.width,
                                    grey.height, scale));
    }
    pages.push_back(_fit_width(std::move(grey), width_px));
  }
  document.close();
  if (pages.empty()) throw PayloadError("El PDF no tiene páginas");
  return pages;
}

std::vector<PageImage> image_to_images(std::span<const std::uint8_t> data, int width_px) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  static std::once_flag setup_once;
  std::call_once(setup_once, [] {
    QImageReader::setAllocationLimit(IMAGE_ALLOCATION_LIMIT_MB);
    g_previous_message_handler.store(qInstallMessageHandler(_qt_message));
  });

  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                             static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(false);  // pixels as stored: an orientation tag is not applied

  // The size the header declares, before anything is decoded.
  const QSize declared = reader.size();
  if (declared.isValid() &&
      static_cast<long long>(declared.width()) * declared.height() > MAX_IMAGE_PIXELS) {
    _bad_image("la imagen declara " + std::to_string(declared.width()) + "x" +
               std::to_string(declared.height()) + " px; el máximo es " +
               std::to_string(MAX_IMAGE_PIXELS / 1000000) + " megapíxeles");
  }
  QImage decoded;
  {
    JpegCutWatch jpeg;
    if (!reader.read(&decoded) || decoded.isNull()) _bad_image(_image_error_text(reader.error()));
    if (jpeg.cut_short || _bmp_cut_short(data) || _gif_cut_short(data)) _bad_image(IMAGE_CUT_SHORT);
  }
  if (_png_without_alpha(data)) _make_opaque(decoded);

  // The fitted height is known from the sizes alone: refuse an over-tall result before the grey
  // conversion and the resize allocate anything.
  const long long fitted_height =
      decoded.width() == width_px ? decoded.height() : _fitted_height(decoded.width(), decoded.height(), width_px);
  if (fitted_height > MAX_HEIGHT_PX) _image_too_tall();

  PageImage grey = _to_grey(decoded);
  decoded = QImage();
  PageImage fitted = _fit_width(std::move(grey), width_px);
  if (fitted.height > MAX_HEIGHT_PX) _image_too_tall();
  std::vector<PageImage> pages;
  pages.push_back(std::move(fitted));
  return pages;
}

std::vector<PageImage> text_to_images(std::string_view text, int width_px, int font_size) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  if (font_size < 1) throw std::invalid_argument("font_size must be at least 1");

  const std::u32string chars = is_valid_utf8(text)
                                   ? to_u32(text)
                                   : to_u32(utf8_with_replacement(std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));

  // CR LF counts as LF; every LF ends a line; a lone CR stays inside its line. The page size
  // is checked before any line is kept, so a huge text costs one pass over it.
  const std::size_t line_count =
      1 + static_cast<std::size_t>(std::count(chars.begin(), chars.end(), U'\n'));
  const int line_height = _line_height(font_size);
  const long long height =
      2LL * TEXT_MARGIN_PX + static_cast<long long>(line_height) * static_cast<long long>(line_count);
  if (height > MAX_TEXT_HEIGHT_PX) {
    const long long max_lines = line_height > 0 ? (MAX_TEXT_HEIGHT_PX - 2 * TEXT_MARGIN_PX) / line_height : 0;
    throw PayloadError("El texto tiene " + std::to_string(line_count) + " líneas; el máximo es " +
                       std::to_string(max_lines));
  }

  PageImage page;
  page.width = width_px;
  page.height = static_cast<int>(height);
  page.pixels.assign(static_cast<std::size_t>(width_px) * static_cast<std::size_t>(height), 255);

  {
    const FontLease font;
    FT_Face face = _font(*font, font_size);
    // The line's top is its ascender line: the baseline lies the ascender below it.
    const int ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    GlyphCache glyphs(face);
    const std::u32string_view all(chars);
    std::size_t start = 0;
    for (std::size_t i = 0; i < line_count; ++i) {
      std::size_t end = all.find(U'\n', start);
      if (end == std::u32string_view::npos) end = all.size();
      std::size_t stop = end;
      if (stop > start && all[stop - 1] == U'\r' && end < all.size()) --stop;  // the CR of CR LF
      _draw_line(glyphs, ascender, all.substr(start, stop - start), TEXT_MARGIN_PX,
                 TEXT_MARGIN_PX + static_cast<int>(i) * line_height, page);
      start = end + 1;
    }
  }
  std::vector<PageImage> pages;
  pages.push_back(std::move(page));
  return pages;
}

PageImage fit_width(const PageImage& img, int width_px) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  if (img.width == width_px) return img;
  if (img.width == 0) throw PayloadError("Imagen inválida (ancho 0)");
  if (img.height < 1 || img.width < 0 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height)) {
    throw std::invalid_argument("fit_width: malformed page image");
  }
  const long long fitted = _fitted_height(img.width, img.height, width_px);
  if (fitted > std::numeric_limits<int>::max()) throw std::length_error("fit_width: result too tall");
  const int height = static_cast<int>(fitted);
  // Past a reduction of about 200 times libswscale's filter outgrows its limit and it scales in two
  // passes through an intermediate image that it leaves partly uninitialised (valgrind shows the
  // output depending on it); it also refuses some extreme sizes. Those go to our own Lanczos.
  const bool extreme = img.width > MAX_SWS_REDUCTION * static_cast<long long>(width_px) ||
                       img.height > MAX_SWS_REDUCTION * static_cast<long long>(height);
  if (!extreme) {
    if (auto scaled = _swscale_resize(img, width_px, height)) return std::move(*scaled);
  }
  return _lanczos_resize(img, width_px, height);
}

}  // namespace agent
