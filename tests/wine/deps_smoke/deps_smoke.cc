// Smoke check of the Windows builds of the agent's libraries (scripts/build-windows-deps.sh): the
// same program is built for Windows against that prefix and for Linux against Debian's packages,
// and tests/wine/deps_smoke/run.sh compares what the two print. Each line starting with "cmp "
// must be the same on both; "info " lines may differ.
//
//   deps_smoke FIXTURE_DIR [-platform NAME]
//
// FIXTURE_DIR holds fixture.{png,jpg,gif,bmp,webp,tif}, fixture.pdf and font.ttf. Exits non-zero
// when something fails to load or decode.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <boost/program_options.hpp>
#include <boost/url.hpp>
#include <fmt/core.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <ft2build.h>
#include FT_FREETYPE_H

extern "C" {
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}
#include <spng.h>
#include <turbojpeg.h>

#ifdef _WIN32
#include <fpdfview.h>
#else
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++failures;
}

// FNV-1a, 64 bits.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001b3ULL;
    }
  }
  std::string hex() const { return fmt::format("{:016x}", h); }
};

// Checksum of an image's pixels row by row (no padding), after conversion to ARGB32.
std::string pixel_sum(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  Fnv f;
  for (int y = 0; y < argb.height(); ++y) f.add(argb.constScanLine(y), static_cast<std::size_t>(argb.width()) * 4);
  return f.hex();
}

QByteArray read_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    fail("cannot read " + path.toStdString());
    return {};
  }
  return file.readAll();
}

void images(const QString& dir) {
  QStringList formats;
  for (const QByteArray& f : QImageReader::supportedImageFormats()) formats << QString::fromLatin1(f);
  for (const char* need : {"png", "jpeg", "gif", "bmp", "ppm", "xbm", "xpm", "ico", "webp", "tiff", "tga", "wbmp", "icns"}) {
    if (!formats.contains(QLatin1String(need))) fail(std::string("Qt cannot read ") + need);
  }
  for (const char* ext : {"png", "jpg", "gif", "bmp", "webp", "tif"}) {
    QByteArray data = read_file(dir + "/fixture." + ext);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);  // format detected from the bytes
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull()) {
      fail(std::string("decode ") + ext + ": " + reader.errorString().toStdString());
      continue;
    }
    std::printf("cmp image %s: format=%s size=%dx%d pixels=%s\n", ext, format.constData(), image.width(),
                image.height(), pixel_sum(image).c_str());
  }
}

// The PDF's first page rendered as QtPdf's QPdfDocument::render does it (an ARGB32 image, filled
// transparent, PDFium drawing into it with annotations), then composited over white as the agent does.
void pdf(const QString& dir) {
  const QByteArray data = read_file(dir + "/fixture.pdf");
  int pages = 0;
  double w_pt = 0, h_pt = 0;
  QImage rendered;
  const QSize size(413, 585);
#ifdef _WIN32
  FPDF_InitLibrary();
  FPDF_DOCUMENT doc = FPDF_LoadMemDocument(data.constData(), static_cast<int>(data.size()), nullptr);
  if (!doc) {
    fail(fmt::format("FPDF_LoadMemDocument: error {}", FPDF_GetLastError()));
    return;
  }
  pages = FPDF_GetPageCount(doc);
  FPDF_GetPageSizeByIndex(doc, 0, &w_pt, &h_pt);
  FPDF_PAGE page = FPDF_LoadPage(doc, 0);
  rendered = QImage(size, QImage::Format_ARGB32);
  rendered.fill(Qt::transparent);
  FPDF_BITMAP bitmap = FPDFBitmap_CreateEx(rendered.width(), rendered.height(), FPDFBitmap_BGRA, rendered.bits(),
                                           static_cast<int>(rendered.bytesPerLine()));
  FPDF_RenderPageBitmap(bitmap, page, 0, 0, rendered.width(), rendered.height(), 0, FPDF_ANNOT);
  FPDFBitmap_Destroy(bitmap);
  FPDF_ClosePage(page);
  FPDF_CloseDocument(doc);
  FPDF_DestroyLibrary();
#else
  QByteArray copy = data;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&buffer);
  if (document.status() != QPdfDocument::Status::Ready) {
    fail("QPdfDocument::load");
    return;
  }
  pages = document.pageCount();
  w_pt = document.pagePointSize(0).width();
  h_pt = document.pagePointSize(0).height();
  QPdfDocumentRenderOptions options;
  options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
  rendered = document.render(0, size, options);
#endif
  std::printf("cmp pdf: pages=%d page0=%.2fx%.2fpt\n", pages, w_pt, h_pt);
  if (rendered.isNull()) {
    fail("PDF render");
    return;
  }
  Fnv raw;
  for (int y = 0; y < rendered.height(); ++y)
    raw.add(rendered.constScanLine(y), static_cast<std::size_t>(rendered.width()) * 4);
  QImage white(rendered.size(), QImage::Format_RGB32);
  white.fill(Qt::white);
  {
    QImage premul = rendered.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < white.height(); ++y) {
      auto* dst = reinterpret_cast<QRgb*>(white.scanLine(y));
      const auto* src = reinterpret_cast<const QRgb*>(premul.constScanLine(y));
      for (int x = 0; x < white.width(); ++x) {
        const int a = qAlpha(src[x]);
        dst[x] = qRgb(qRed(src[x]) + 255 - a, qGreen(src[x]) + 255 - a, qBlue(src[x]) + 255 - a);
      }
    }
  }
  int dark = 0;
  for (int y = 0; y < white.height(); ++y)
    for (int x = 0; x < white.width(); ++x) dark += qGray(white.pixel(x, y)) < 128;
  std::printf("cmp pdf render %dx%d: raw=%s over-white=%s dark=%d\n", rendered.width(), rendered.height(),
              raw.hex().c_str(), pixel_sum(white).c_str(), dark);
  if (dark == 0) fail("PDF page rendered blank");
}

void freetype(const QString& dir) {
  const QByteArray font = read_file(dir + "/font.ttf");
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) != 0 ||
      FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(font.constData()), font.size(), 0, &face) != 0) {
    fail("FreeType face from memory");
    return;
  }
  FT_Int major, minor, patch;
  FT_Library_Version(lib, &major, &minor, &patch);
  FT_Set_Pixel_Sizes(face, 0, 32);
  Fnv f;
  for (char c : std::string("Ag&")) {
    if (FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_RENDER) != 0) {
      fail("FT_Load_Char");
      continue;
    }
    const FT_Bitmap& bm = face->glyph->bitmap;
    for (unsigned y = 0; y < bm.rows; ++y) f.add(bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch, bm.width);
  }
  std::printf("cmp freetype %d.%d.%d: family=%s glyphs=%ld render32=%s\n", major, minor, patch, face->family_name,
              face->num_glyphs, f.hex().c_str());
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}

void swscale() {
  const int sw = 200, sh = 100, dw = 73, dh = 41;
  std::vector<std::uint8_t> src(static_cast<std::size_t>(sw) * sh), dst(static_cast<std::size_t>(dw) * dh);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) src[static_cast<std::size_t>(y) * sw + x] = static_cast<std::uint8_t>((x * 7 + y * 13 + (x * y) % 29) & 0xff);
  SwsContext* ctx = sws_getContext(sw, sh, AV_PIX_FMT_GRAY8, dw, dh, AV_PIX_FMT_GRAY8, SWS_LANCZOS, nullptr, nullptr, nullptr);
  if (!ctx) {
    fail("sws_getContext");
    return;
  }
  const std::uint8_t* sp[] = {src.data()};
  const int ss[] = {sw};
  std::uint8_t* dp[] = {dst.data()};
  const int ds[] = {dw};
  const int rows = sws_scale(ctx, sp, ss, 0, sh, dp, ds);
  sws_freeContext(ctx);
  Fnv f;
  f.add(dst.data(), dst.size());
  std::printf("info ffmpeg %s\n", av_version_info());
  std::printf("cmp swscale %d.%d.%d: gray8 lanczos %dx%d->%dx%d rows=%d out=%s\n", LIBSWSCALE_VERSION_MAJOR,
              LIBSWSCALE_VERSION_MINOR, LIBSWSCALE_VERSION_MICRO, sw, sh, dw, dh, rows, f.hex().c_str());
}

void program_options_and_url() {
  namespace po = boost::program_options;
  po::options_description desc("opts");
  desc.add_options()("port", po::value<int>()->default_value(9876), "port")("name", po::value<std::string>(), "name");
  const char* argv[] = {"x", "--port", "9100", "--name=caja 1"};
  po::variables_map vm;
  po::store(po::parse_command_line(4, argv, desc), vm);
  po::notify(vm);
  auto url = boost::urls::parse_uri("http://localhost:9876/imprimir?copias=2");
  std::printf("cmp boost: port=%d name=%s url-host=%s url-path=%s\n", vm["port"].as<int>(),
              vm["name"].as<std::string>().c_str(), url ? std::string(url->host()).c_str() : "?",
              url ? std::string(url->path()).c_str() : "?");
}

void spdlog_line() {
  auto logger = spdlog::stdout_logger_st("smoke");
  logger->set_pattern("info spdlog: %v");
  logger->info("fmt {} + spdlog {}.{}.{}", FMT_VERSION, SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH);
  logger->flush();
}

void spng(const QString& dir) {
  const QByteArray png = read_file(dir + "/fixture.png");
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.constData(), static_cast<std::size_t>(png.size()));
  spng_ihdr ihdr{};
  std::size_t out_size = 0;
  if (spng_get_ihdr(ctx, &ihdr) != 0 || spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &out_size) != 0) {
    fail("spng header");
    spng_ctx_free(ctx);
    return;
  }
  std::vector<unsigned char> out(out_size);
  if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0) != 0) fail("spng decode");
  spng_ctx_free(ctx);
  Fnv f;
  f.add(out.data(), out.size());
  std::printf("cmp spng: %ux%u rgba8=%s\n", ihdr.width, ihdr.height, f.hex().c_str());
}

void turbojpeg(const QString& dir) {
  const QByteArray jpg = read_file(dir + "/fixture.jpg");
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* buf = reinterpret_cast<unsigned char*>(const_cast<char*>(jpg.constData()));
  if (tjDecompressHeader3(tj, buf, static_cast<unsigned long>(jpg.size()), &w, &h, &sub, &cs) != 0) {
    fail("tjDecompressHeader3");
    tjDestroy(tj);
    return;
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  if (tjDecompress2(tj, buf, static_cast<unsigned long>(jpg.size()), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
    fail(std::string("tjDecompress2: ") + tjGetErrorStr2(tj));
  tjDestroy(tj);
  Fnv f;
  f.add(rgb.data(), rgb.size());
  std::printf("cmp turbojpeg: %dx%d rgb=%s\n", w, h, f.hex().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIXTURE_DIR [-platform NAME]\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QApplication app(argc, argv);
  std::printf("info qt %s platform=%s\n", qVersion(), QGuiApplication::platformName().toUtf8().constData());
  images(dir);
  pdf(dir);
  freetype(dir);
  swscale();
  program_options_and_url();
  spdlog_line();
  spng(dir);
  turbojpeg(dir);
  std::printf("info failures=%d\n", failures);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
