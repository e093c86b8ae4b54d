#include "agent/print/escpos.h"
#include "agent/render/payload.h"
#include "agent/render/render.h"
#include "agent/image/resize.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "agent/os/log.h"
#include "agent/base/text.h"
#include "tests/decoder_checks.h"
#include "tests/render_fixtures.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using render_fixtures::Bytes;
using render_fixtures::bytes_of;
using render_fixtures::make_pdf;
using render_fixtures::make_png;
using render_fixtures::PdfPage;
using render_fixtures::PngSpec;

const std::string BAD_BASE64 = "El campo 'archivo' no es base64 válido: ";

Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string payload_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const PayloadError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a PayloadError: ") + e.what();
  }
  return "no error";
}

std::uint8_t at(const PageImage& img, int x, int y) {
  return img.pixels[static_cast<std::size_t>(y) * img.width + x];
}

// Smallest and largest value in the rectangle [x0, x1) x [y0, y1).
std::pair<int, int> range_in(const PageImage& img, int x0, int y0, int x1, int y1) {
  int lo = 255, hi = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      lo = std::min<int>(lo, at(img, x, y));
      hi = std::max<int>(hi, at(img, x, y));
    }
  }
  return {lo, hi};
}

PageImage uniform(int width, int height, std::uint8_t value) {
  return PageImage{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, value)};
}

// ------------------------------------------------------------------------------------------------
// decode_base64

TEST(Render, DataUrlPrefixGivesBytesAndMediaType) {
  const Bytes png_signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  struct Case {
    std::string text;
    std::string tipo;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,iVBORw0KGgo=", "image/png"},
      {"DATA:Image/PNG;BASE64,iVBORw0KGgo=", "image/png"},
      {"  \n\tdata:image/png;base64,iVBORw0KGgo=\r\n  ", "image/png"},
      {"\u3000\u00A0data:image/png;base64,iVBORw0KGgo=\u2029\u205F", "image/png"},  // Unicode blanks
      {"data:image/png;base64,iVBO\r\nRw0K\u2028Gg o=", "image/png"},
      {"Data:application/vnd.ms-excel+x_y.z;Base64,iVBORw0KGgo=", "application/vnd.ms-excel+x_y.z"},
      {"data:ИЗОБРАЖЕНИЕ/ΠΝΓ;base64,iVBORw0KGgo=", "изображение/πνγ"},  // letters of any script
      {"data:x\u0663\u00B2/\u4E00;base64,iVBORw0KGgo=", "x\u0663\u00B2/\u4E00"},     // digits too
      {"data:image/png;ba\u017Fe64,iVBORw0KGgo=", "image/png"},  // long s folds to "s"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DecodedPayload d = decode_base64(Json(c.text));
    EXPECT_EQ(d.data, png_signature);
    ASSERT_TRUE(d.tipo.has_value());
    EXPECT_EQ(*d.tipo, c.tipo);
  }
  const DecodedPayload plain = decode_base64(Json("iVBORw0KGgo="));
  EXPECT_EQ(plain.data, png_signature);
  EXPECT_FALSE(plain.tipo.has_value());
}

TEST(Render, TextThatIsNotAPrefixIsPartOfThePayload) {
  // Parameters, an empty media type, a space or an unknown character end the media type, so the
  // prefix is not recognised and its ":" makes the text invalid base64.
  for (const std::string text :
       {"data:text/plain;charset=utf-8;base64,aG9sYQ==", "data:;base64,aG9sYQ==", "data:text/plain;base64;aG9sYQ==",
        "data:text plain;base64,aG9sYQ==", "data:text/plain,aG9sYQ==", "data:im@ge/png;base64,aG9sYQ==",
        "data:image/png\u0301;base64,aG9sYQ==", " xdata:image/png;base64,aG9sYQ=="}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(payload_error([&] { decode_base64(Json(text)); }), StartsWith(BAD_BASE64));
  }
  EXPECT_EQ(payload_error([&] { decode_base64(Json("data:text/plain;charset=utf-8;base64,aG9sYQ==")); }),
            BAD_BASE64 + "carácter no permitido ':'");
}

TEST(Render, EmptyFieldAndEmptyContent) {
  for (const Json& value : {Json(""), Json("   \t\r\n "), Json("\u3000\u2003\u0085"), Json(42), Json(3.5), Json(true),
                            Json(nullptr), Json::array({"aG9sYQ=="}), Json::object({{"a", "aG9sYQ=="}})}) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(payload_error([&] { decode_base64(value); }), "El campo 'archivo' está vacío");
  }
  for (const std::string text : {"data:image/png;base64,", "data:image/png;base64,  \n ", "\n \u2028"}) {
    SCOPED_TRACE(text);
    const std::string message = payload_error([&] { decode_base64(Json(text)); });
    if (text.starts_with("data:")) {
      EXPECT_EQ(message, "El archivo decodificado está vacío");
    } else {
      EXPECT_EQ(message, "El campo 'archivo' está vacío");
    }
  }
}

TEST(Render, StrictBase64) {
  struct Good {
    std::string text;
    std::string bytes;
  };
  for (const auto& c : std::vector<Good>{{"YWJj", "abc"},
                                         {"YWI=", "ab"},
                                         {"YQ==", "a"},
                                         {"YW Jj\nZA==", "abcd"},
                                         {"Y\tW\u00A0J\u3000j", "abc"},
                                         {"+/+/", "\xFB\xFF\xBF"},
                                         {"YWJ=", "ab"}}) {  // unused low bits are not checked
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64(Json(c.text)).data, bytes_of(c.bytes));
  }

  struct Bad {
    std::string text;
    std::string detail;
  };
  for (const auto& c : std::vector<Bad>{{"YWI", "falta el relleno '='"},
                                        {"YW", "falta el relleno '='"},
                                        {"YQ=", "relleno '=' incorrecto"},
                                        {"YWJ==", "relleno '=' incorrecto"},
                                        {"Y", "longitud incorrecta (grupo final incompleto)"},
                                        {"YWJjZ", "longitud incorrecta (grupo final incompleto)"},
                                        {"YW=J", "hay datos después del relleno '='"},
                                        {"YQ==YWJj", "hay datos después del relleno '='"},
                                        {"YWI===", "más de dos '=' de relleno"},
                                        {"YWJj=", "relleno '=' sobrante"},
                                        {"YWJj==", "relleno '=' sobrante"},
                                        {"=", "relleno '=' sobrante"},
                                        {"YW-J", "carácter no permitido '-'"},
                                        {"YW_J", "carácter no permitido '_'"},
                                        {"YWJé", "carácter no permitido 'é'"},
                                        {"YWJ\x01", "carácter no permitido '\\x01'"},
                                        {"YW\"J", "carácter no permitido '\"'"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(payload_error([&] { decode_base64(Json(c.text)); }), BAD_BASE64 + c.detail);
  }
  // Bytes that are not UTF-8 (a JSON value built in code can hold them).
  EXPECT_EQ(payload_error([&] { decode_base64(Json(std::string("YW\xFFJ"))); }),
            BAD_BASE64 + "contiene bytes que no son UTF-8");
}

TEST(Render, LargePayloadRoundTrips) {
  std::mt19937 random(7);
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{1000001}, std::size_t{1000000}}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(decode_base64(Json(render_fixtures::base64(data))).data, data);
    // MIME-style lines of 76 characters with CR LF, as mail and some encoders write it.
    const DecodedPayload wrapped = decode_base64(Json("data:application/pdf;base64," + render_fixtures::base64(data, 76)));
    EXPECT_EQ(wrapped.data, data);
    EXPECT_EQ(wrapped.tipo, "application/pdf");
  }
}

// ------------------------------------------------------------------------------------------------
// detect_kind

TEST(Render, DetectKind) {
  const Bytes pdf = bytes_of("%PDF-1.7\n...");
  const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  const Bytes bmp = bytes_of("BMuy buenas tardes");
  const Bytes text = bytes_of("Hola, mundo");
  const Bytes gif = bytes_of("GIF89a....");
  struct Case {
    const Bytes* data;
    std::optional<std::string> tipo;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {&pdf, std::nullopt, "pdf"},         {&pdf, "image/png", "pdf"},
      {&png, "application/pdf", "image"},  {&png, std::nullopt, "image"},
      {&jpeg, "text/plain", "image"},      {&bmp, "text/plain", "image"},
      {&bmp, "application/pdf", "image"},  {&text, "Application/X-PDF", "pdf"},
      {&text, "TEXT/PLAIN", "text"},       {&gif, "image/gif", "image"},
      {&text, "text/csv", "text"},         {&text, "application/pdfx", "pdf"},
      {&text, "IMAGE/webp", "image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipo.value_or("(none)"));
    EXPECT_EQ(detect_kind(*c.data, c.tipo), c.kind);
  }
  struct Refused {
    std::optional<std::string> tipo;
    std::string message;
  };
  for (const auto& c : std::vector<Refused>{
           {"application/octet-stream", "Tipo de archivo no soportado: application/octet-stream"},
           {"Application/JSON", "Tipo de archivo no soportado: application/json"},
           {"x-image/png", "Tipo de archivo no soportado: x-image/png"},
           {std::nullopt, "Tipo de archivo no soportado: desconocido"},
           {"", "Tipo de archivo no soportado: desconocido"}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(payload_error([&] { detect_kind(text, c.tipo); }), c.message);
  }
  // Too short for a signature.
  EXPECT_EQ(payload_error([&] { detect_kind(bytes_of("%PDF"), std::nullopt); }),
            "Tipo de archivo no soportado: desconocido");
  EXPECT_EQ(detect_kind(bytes_of("B"), "text/plain"), "text");
}

// ------------------------------------------------------------------------------------------------
// pdf_to_images

// Black across the top half of a 288 x 200 pt page, a red square below it on the right.
const std::string HALF_BLACK = "0 g 0 100 288 100 re f\n1 0 0 rg 200 20 50 50 re f\n";

TEST(Render, PdfPageRendersAtScaleToGrey) {
  const std::vector<PageImage> pages = pdf_to_images(make_pdf({PdfPage{"288", "200", HALF_BLACK}}), 576);
  ASSERT_EQ(pages.size(), 1u);
  const PageImage& p = pages[0];
  ASSERT_EQ(p.width, 576);
  ASSERT_EQ(p.height, 400);
  ASSERT_EQ(p.pixels.size(), 576u * 400u);
  EXPECT_EQ(range_in(p, 0, 0, 576, 198), std::make_pair(0, 0));        // top half black
  EXPECT_EQ(range_in(p, 0, 202, 390, 400), std::make_pair(255, 255));  // unpainted: white, not black
  // The red square (200..250 x 130..180 pt from the top) is BT.601 grey 76.
  EXPECT_EQ(range_in(p, 402, 262, 498, 358), std::make_pair(76, 76));
}

TEST(Render, PdfPageSizes) {
  struct Case {
    PdfPage page;
    int width_px;
    int width, height;
  };
  const std::vector<Case> cases = {
      {{"288", "200", HALF_BLACK}, 384, 384, 267},            // 266.67
      {{"226.77", "850.39", ""}, 576, 576, 2160},             // 80 x 300 mm
      {{"200", "288", HALF_BLACK, 90}, 576, 576, 400},        // /Rotate is applied
      {{"72", "4000", ""}, 576, 576, 32000},                  // 4000 x 8 = 32000: the limit
      {{"1000", "10", ""}, 576, 576, 6},                      // 5.76
      {{"0", "792", ""}, 576, 576, 745},                      // QtPdf reports 612 x 792
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.width_pt + "x" + c.page.height_pt);
    const std::vector<PageImage> pages = pdf_to_images(make_pdf({c.page}), c.width_px);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, c.width);
    EXPECT_EQ(pages[0].height, c.height);
    EXPECT_EQ(pages[0].pixels.size(), static_cast<std::size_t>(c.width) * c.height);
  }
}

TEST(Render, APdfPageReducedAsItsRowsAreMadeHasTheDotsOfItsGreyPage) {
  // A worker asked for an ESC/POS ticket's page reduces each grey row as it comes: the dots are
  // those of the whole grey page, for the receipt, a page with greys and colour, a rotated one and
  // one over many dither groups, by threshold and by diffusion, with and without a margin.
  const std::vector<std::pair<std::string, Bytes>> pdfs = {
      {"receipt", render_fixtures::receipt_pdf()},
      {"half black", make_pdf({PdfPage{"288", "200", HALF_BLACK}})},
      {"rotated", make_pdf({PdfPage{"200", "288", HALF_BLACK, 90}})},
      {"greys", make_pdf({PdfPage{"288", "301", "0.3 g 10 10 100 280 re f\n0.7 g 150 30 120 200 re f\n"}})},
  };
  for (const auto& [what, pdf] : pdfs) {
    for (const DotRule rule : {DotRule{160, false, 0}, DotRule{200, false, 3}, DotRule{160, true, 0}, DotRule{160, true, 13}}) {
      SCOPED_TRACE(what + (rule.dither ? ", dithered" : ", threshold " + std::to_string(rule.threshold)) + ", pad " +
                   std::to_string(rule.left_pad));
      const agent::PdfPage grey = pdf_page_to_image(pdf, 0, 576);
      const agent::PdfPage dots = pdf_page_to_image(pdf, 0, 576, {}, rule);
      EXPECT_TRUE(dots.image.pixels.empty());
      const DotImage expected = to_dots(grey.image, rule);
      EXPECT_EQ(expected.width, dots.dots.width);
      EXPECT_EQ(expected.height, dots.dots.height);
      EXPECT_EQ(expected.bytes_per_row, dots.dots.bytes_per_row);
      EXPECT_TRUE(expected.packed == dots.dots.packed);
      EXPECT_EQ(grey.rendered_height, dots.rendered_height);
      EXPECT_EQ(grey.scale, dots.scale);
    }
  }
}

TEST(Render, PdfPageHeightLimit) {
  EXPECT_EQ(payload_error([] { pdf_to_images(make_pdf({PdfPage{"72", "4001", ""}}), 576); }),
            "La página 1 supera el alto máximo (32000 px)");
  // The page that fails is named; at a narrower dot width the same document passes.
  const Bytes doc = make_pdf({PdfPage{"72", "100", ""}, PdfPage{"72", "200", ""}, PdfPage{"72", "4500", ""}});
  EXPECT_EQ(payload_error([&] { pdf_to_images(doc, 576); }), "La página 3 supera el alto máximo (32000 px)");
  const std::vector<PageImage> narrow = pdf_to_images(doc, 384);
  ASSERT_EQ(narrow.size(), 3u);
  EXPECT_EQ(narrow[2].height, 24000);
}

TEST(Render, PdfPageCountLimitAndOrder) {
  auto doc = [](int n) {
    std::vector<PdfPage> pages;
    for (int i = 0; i < n; ++i) pages.push_back(PdfPage{"288", std::to_string(10 + i), "0 g 0 0 144 1 re f"});
    return make_pdf(pages);
  };
  const std::vector<PageImage> twenty = pdf_to_images(doc(20), 576);
  ASSERT_EQ(twenty.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(twenty[i].width, 576);
    EXPECT_EQ(twenty[i].height, 2 * (10 + i));  // in page order
    EXPECT_EQ(at(twenty[i], 10, twenty[i].height - 1), 0);
    EXPECT_EQ(at(twenty[i], 400, 0), 255);
  }
  EXPECT_EQ(payload_error([&] { pdf_to_images(doc(21), 576); }), "El PDF tiene 21 páginas; el máximo es 20");
  // The page count is tested before any page: a 21-page document with an over-tall page still
  // reports the count.
  std::vector<PdfPage> tall(21, PdfPage{"72", "9000", ""});
  EXPECT_EQ(payload_error([&] { pdf_to_images(make_pdf(tall), 576); }), "El PDF tiene 21 páginas; el máximo es 20");
}

TEST(Render, PdfWithoutPages) {
  EXPECT_EQ(payload_error([] { pdf_to_images(make_pdf({}), 576); }), "El PDF no tiene páginas");
}

TEST(Render, PdfPageTreeCountingMorePagesThanItHolds) {
  // The page count is the tree's /Count. Over the limit it is refused as such; within it, a
  // counted page that isn't there fails when it is loaded, as an internal error, never as a
  // document without pages.
  const PdfPage page{"288", "200", HALF_BLACK};
  EXPECT_EQ(payload_error([&] { pdf_to_images(make_pdf({page}, 25), 576); }),
            "El PDF tiene 25 páginas; el máximo es 20");
  EXPECT_EQ(payload_error([&] { pdf_to_images(make_pdf({page}, 2), 576); }),
            "not a PayloadError: no se pudo cargar la página 2 del PDF");
  EXPECT_EQ(payload_error([] { pdf_to_images(make_pdf({}, 3), 576); }),
            "not a PayloadError: no se pudo cargar la página 1 del PDF");
  // A /Count of 0 over a real page is not believed (PDFium counts the pages then).
  const std::vector<PageImage> pages = pdf_to_images(make_pdf({page}, 0), 576);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 400);
}

TEST(Render, PdfThatCannotBeOpened) {
  const std::string invalid = "No se pudo abrir el PDF: formato de archivo inválido o dañado";
  const Bytes good = make_pdf({PdfPage{"288", "200", HALF_BLACK}});
  struct Case {
    std::string name;
    Bytes data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, invalid},
      {"header only", bytes_of("%PDF-1.4\n"), invalid},
      {"not a PDF", bytes_of("Hola, esto no es un PDF"), invalid},
      {"garbage after the header", bytes_of("%PDF-1.4\n\x01\x02\x03 obj << /Type ))) >> trailer <<"), invalid},
      {"cut in its first object", Bytes(good.begin(), good.begin() + 40), invalid},
      {"user password", read_file("encrypted_user.pdf"),
       "No se pudo abrir el PDF: el documento está protegido con contraseña"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_error([&] { pdf_to_images(c.data, 576); }), c.message);
  }
}

TEST(Render, PdfWithOnlyAnOwnerPasswordRenders) {
  const std::vector<PageImage> pages = pdf_to_images(read_file("encrypted_owner.pdf"), 576);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 400);
  EXPECT_EQ(range_in(pages[0], 0, 0, 576, 198), std::make_pair(0, 0));
  EXPECT_EQ(range_in(pages[0], 0, 202, 576, 400), std::make_pair(255, 255));
}

TEST(Render, TruncatedPdfNeverCrashes) {
  // Every cut either opens (PDFium rebuilds what it can) with valid pages, or is refused.
  const Bytes good = render_fixtures::receipt_pdf();
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    SCOPED_TRACE(cut);
    const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    try {
      for (const PageImage& p : pdf_to_images(part, 576)) {
        EXPECT_EQ(p.width, 576);
        EXPECT_GE(p.height, 1);
        EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width) * p.height);
      }
    } catch (const PayloadError& e) {
      EXPECT_THAT(e.what(), ::testing::AnyOf(StartsWith("No se pudo abrir el PDF: "), "El PDF no tiene páginas"));
    }
  }
}

// Every damaged variant of a document ends in pages of the right shape or in a PayloadError
// with the opening message; no other failure, no crash. A PDF page that PDFium can't load or
// render may also fail as an internal error, when `page_failures` allows it.
template <typename Render>
void expect_pages_or_open_error(const Bytes& good, const std::string& prefix, Render render,
                                bool page_failures = false) {
  std::mt19937 random(11);
  for (int variant = 0; variant < 150; ++variant) {
    SCOPED_TRACE(variant);
    Bytes bad = good;
    const int flips = 1 + variant % 4;
    for (int f = 0; f < flips; ++f) bad[random() % bad.size()] = static_cast<std::uint8_t>(random());
    try {
      for (const PageImage& p : render(bad)) {
        EXPECT_EQ(p.width, 576);
        EXPECT_GE(p.height, 1);
        EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width) * p.height);
      }
    } catch (const PayloadError& e) {
      EXPECT_THAT(e.what(), ::testing::AnyOf(StartsWith(prefix), StartsWith("El PDF no tiene páginas"),
                                             StartsWith("La página "), StartsWith("La imagen supera")));
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(page_failures) << e.what();
      EXPECT_THAT(e.what(), ::testing::AnyOf(StartsWith("no se pudo cargar la página "),
                                             StartsWith("no se pudo rasterizar la página ")));
    }
  }
}

TEST(Render, DamagedPdfNeverCrashes) {
  const bool page_failures = true;
  expect_pages_or_open_error(render_fixtures::receipt_pdf(), "No se pudo abrir el PDF: ",
                             [](const Bytes& b) { return pdf_to_images(b, 576); }, page_failures);
}

TEST(Render, DamagedImageNeverCrashes) {
  PngSpec s{40, 30, 6, 8, {}, {}, {}};
  for (int i = 0; i < 40 * 30; ++i) s.samples.insert(s.samples.end(), {std::uint8_t(i), std::uint8_t(i * 7), 9, std::uint8_t(i * 3)});
  expect_pages_or_open_error(make_png(s), "No se pudo abrir la imagen: ",
                             [](const Bytes& b) { return image_to_images(b, 576); });
  expect_pages_or_open_error(render_fixtures::make_bmp(40, 30, 10, 200, 30), "No se pudo abrir la imagen: ",
                             [](const Bytes& b) { return image_to_images(b, 576); });
}

// Logging into files of a fresh folder, set back to INFO when the test ends.
struct LogFolder {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("render_log_" + std::to_string(::getpid()));
  LogFolder() { std::filesystem::create_directories(dir); }
  ~LogFolder() {
    setup_logging(false, (dir / "after.log").string());
    std::filesystem::remove_all(dir);
  }
  std::string read(const std::string& name) {
    flush_log();
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(Render, DebugLinePerPdfPage) {
  LogFolder log;
  setup_logging(true, (log.dir / "debug.log").string());
  pdf_to_images(make_pdf({PdfPage{"288", "200", ""}, PdfPage{"1152", "100", ""}}), 576);
  const std::string text = log.read("debug.log");
  EXPECT_THAT(text, HasSubstr("agent.render"));
  EXPECT_THAT(text, HasSubstr("Página 1 rasterizada: 576x400 px (escala 2.000)"));
  EXPECT_THAT(text, HasSubstr("Página 2 rasterizada: 576x50 px (escala 0.500)"));

  setup_logging(false, (log.dir / "info.log").string());
  pdf_to_images(make_pdf({PdfPage{"288", "200", ""}}), 576);
  EXPECT_THAT(log.read("info.log"), ::testing::Not(HasSubstr("rasterizada")));
}

// ------------------------------------------------------------------------------------------------
// image_to_images

Bytes rgba_png(int w, int h, std::array<std::uint8_t, 4> px) {
  PngSpec s{w, h, 6, 8, {}, {}, {}};
  for (int i = 0; i < w * h; ++i) s.samples.insert(s.samples.end(), px.begin(), px.end());
  return make_png(s);
}

TEST(Render, ImageColoursBecomeBt601GreyOverWhite) {
  auto repeat = [](int n, std::initializer_list<std::uint8_t> px) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), px);
    return out;
  };
  struct Case {
    std::string name;
    Bytes file;
    int grey;
  };
  const std::vector<Case> cases = {
      {"red RGB", make_png({4, 2, 2, 8, repeat(8, {255, 0, 0}), {}, {}}), 76},
      {"green RGB", make_png({4, 2, 2, 8, repeat(8, {0, 255, 0}), {}, {}}), 149},
      {"blue BMP", render_fixtures::make_bmp(4, 2, 0, 0, 255), 29},
      {"half-transparent black BMP", render_fixtures::make_bmp_with_alpha(4, 2, 0, 0, 0, 128), 127},
      {"grey", make_png({4, 2, 0, 8, repeat(8, {93}), {}, {}}), 93},
      {"16-bit grey", make_png({4, 2, 0, 16, repeat(8, {0x80, 0x80}), {}, {}}), 128},
      {"16-bit red", make_png({4, 2, 2, 16, repeat(8, {0xFF, 0xFF, 0, 0, 0, 0}), {}, {}}), 76},
      {"opaque red RGBA", rgba_png(4, 2, {255, 0, 0, 255}), 76},
      {"transparent black RGBA", rgba_png(4, 2, {0, 0, 0, 0}), 255},
      {"half-transparent black RGBA", rgba_png(4, 2, {0, 0, 0, 128}), 127},
      {"transparent grey+alpha", make_png({4, 2, 4, 8, repeat(8, {0, 0}), {}, {}}), 255},
      {"16-bit transparent RGBA", make_png({4, 2, 6, 16, repeat(8, {0, 0, 0, 0, 0, 0, 0, 0}), {}, {}}), 255},
      {"16-bit opaque blue RGBA", make_png({4, 2, 6, 16, repeat(8, {0, 0, 0, 0, 255, 255, 255, 255}), {}, {}}), 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PageImage> pages = image_to_images(c.file, 8);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 8);
    EXPECT_EQ(pages[0].height, 4);
    EXPECT_EQ(range_in(pages[0], 0, 0, 8, 4), std::make_pair(c.grey, c.grey));
  }
}

TEST(Render, PaletteTransparencyComesOutWhite) {
  // Index 0 is transparent black, index 1 opaque black, index 2 opaque red: rows of 0, 1, 2.
  PngSpec s{6, 3, 3, 8, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 255, 0, 0}, {0}};
  const std::vector<PageImage> pages = image_to_images(make_png(s), 6);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].height, 3);
  EXPECT_EQ(range_in(pages[0], 0, 0, 6, 1), std::make_pair(255, 255));
  EXPECT_EQ(range_in(pages[0], 0, 1, 6, 2), std::make_pair(0, 0));
  EXPECT_EQ(range_in(pages[0], 0, 2, 6, 3), std::make_pair(76, 76));
}

TEST(Render, ColourKeyOfGreyOrRgbPngStaysOpaque) {
  // A grey or RGB PNG has neither an alpha channel nor a palette: a tRNS colour key does not make
  // its pixels transparent, so the keyed colour prints as it is. Rows: the keyed colour, then
  // another one, which the key must not touch either.
  struct Case {
    std::string name;
    PngSpec spec;
    int keyed;
    int other;
  };
  const std::vector<Case> cases = {
      {"grey, key black", {4, 2, 0, 8, {0, 0, 0, 0, 200, 200, 200, 200}, {}, {0, 0}}, 0, 200},
      {"grey, key 93", {4, 2, 0, 8, {93, 93, 93, 93, 0, 0, 0, 0}, {}, {0, 93}}, 93, 0},
      {"1-bit grey, key black", {8, 2, 0, 1, {0x00, 0xFF}, {}, {0, 0}}, 0, 255},
      {"4-bit grey, key 5 of 15", {2, 2, 0, 4, {0x55, 0xFF}, {}, {0, 5}}, 85, 255},
      {"16-bit grey, key", {2, 2, 0, 16, {0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0}, {}, {0x80, 0x80}}, 128, 0},
      {"RGB, key red",
       {2, 2, 2, 8, {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255}, {}, {0, 255, 0, 0, 0, 0}},
       76,
       29},
      {"16-bit RGB, key black",
       {1, 2, 2, 16, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, {}, {0, 0, 0, 0, 0, 0}},
       0,
       76},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PageImage> pages = image_to_images(make_png(c.spec), c.spec.width);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].height, 2);
    EXPECT_EQ(range_in(pages[0], 0, 0, c.spec.width, 1), std::make_pair(c.keyed, c.keyed));
    EXPECT_EQ(range_in(pages[0], 0, 1, c.spec.width, 2), std::make_pair(c.other, c.other));
  }
}

TEST(Render, TransparentImageFittedIsAllWhite) {
  // A transparent area with a black colour value must not show through the resize.
  const std::vector<PageImage> pages = image_to_images(rgba_png(1152, 30, {0, 0, 0, 0}), 576);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 576);
  EXPECT_EQ(pages[0].height, 15);
  EXPECT_EQ(range_in(pages[0], 0, 0, 576, 15), std::make_pair(255, 255));
}

TEST(Render, ImageIsFittedAndItsHeightLimited) {
  const Bytes tall = make_png({100, 6000, 0, 8, Bytes(600000, 0), {}, {}});
  EXPECT_EQ(payload_error([&] { image_to_images(tall, 576); }), "La imagen supera el alto máximo (32000 px)");
  const std::vector<PageImage> narrow = image_to_images(tall, 384);
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].width, 384);
  EXPECT_EQ(narrow[0].height, 23040);
  EXPECT_EQ(range_in(narrow[0], 0, 0, 384, 23040), std::make_pair(0, 0));
  // Already as wide as the dot width: the pixels come through as they are.
  PngSpec ramp{256, 2, 0, 8, {}, {}, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 256; ++x) ramp.samples.push_back(static_cast<std::uint8_t>(x));
  const PageImage same = image_to_images(make_png(ramp), 256)[0];
  EXPECT_EQ(same.pixels, ramp.samples);
}

TEST(Render, ImageFirstFrameAndStoredOrientation) {
  // The first frame of an animation (black), not the second (white).
  const std::vector<PageImage> gif = image_to_images(render_fixtures::two_frame_gif(), 4);
  ASSERT_EQ(gif.size(), 1u);
  EXPECT_EQ(gif[0].height, 4);
  EXPECT_EQ(range_in(gif[0], 0, 0, 4, 4), std::make_pair(0, 0));

  // A JPEG 40 x 20 tagged "rotate 90" (an Exif APP1 segment with Orientation 6) stays 40 x 20:
  // the tag is not applied.
  QImage picture(40, 20, QImage::Format_RGB32);
  picture.fill(qRgb(128, 128, 128));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&buffer, "jpeg"));
  const Bytes exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8,
                      0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  Bytes file(jpeg.begin(), jpeg.end());
  file.insert(file.begin() + 2, exif.begin(), exif.end());
  {
    // The tag is there: a reader that applies it turns the picture upright.
    QByteArray data(reinterpret_cast<const char*>(file.data()), static_cast<qsizetype>(file.size()));
    QBuffer in(&data);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in);
    reader.setAutoTransform(true);
    ASSERT_EQ(reader.read().size(), QSize(20, 40));
  }
  ASSERT_EQ(detect_kind(file, std::nullopt), "image");
  const std::vector<PageImage> pages = image_to_images(file, 40);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 20);
  const auto [lo, hi] = range_in(pages[0], 0, 0, 40, 20);
  EXPECT_GE(lo, 125);
  EXPECT_LE(hi, 131);
}

// A JPEG of a 96 x 64 colour gradient, as Qt writes it: baseline, one scan, ending in EOI.
Bytes gradient_jpeg() {
  QImage picture(96, 64, QImage::Format_RGB32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) picture.setPixel(x, y, qRgb(x * 2, y * 3, (x + y) % 256));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(picture.save(&buffer, "jpeg", 90));
  return Bytes(jpeg.begin(), jpeg.end());
}

TEST(Render, ImageFileThatEndsEarlyIsRefused) {
  // Qt's readers hand back a JPEG or a BMP whose data stops inside the picture as if it were whole
  // (grey or leftover rows where the data is missing); such a file is a decoding failure.
  const std::string cut_short =
      "No se pudo abrir la imagen: datos de imagen incompletos: el archivo termina antes que la imagen";
  const Bytes jpeg = gradient_jpeg();
  ASSERT_GT(jpeg.size(), 1000u);
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);  // EOI
  ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  const Bytes bmp = render_fixtures::make_bmp(30, 20, 10, 200, 30);  // 54 + 20 rows of 92 bytes
  const Bytes gif = render_fixtures::two_frame_gif();
  ASSERT_EQ(gif[27], 0x2C);  // the first image descriptor
  struct Case {
    std::string name;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"JPEG cut in its scan",
       Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 3 / 4))},
      {"JPEG without its last 40 bytes", Bytes(jpeg.begin(), jpeg.end() - 40)},
      {"BMP without its last row", Bytes(bmp.begin(), bmp.end() - 92)},
      {"BMP one byte short", Bytes(bmp.begin(), bmp.end() - 1)},
      {"BMP cut in half", Bytes(bmp.begin(), bmp.begin() + 54 + 10 * 92)},
      // The first frame's data sub-block starts at byte 38: length 2, two bytes, terminator.
      {"GIF cut inside its first frame", Bytes(gif.begin(), gif.begin() + 40)},
      {"GIF cut before its first frame ends", Bytes(gif.begin(), gif.begin() + 41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_error([&] { image_to_images(c.data, 96); }), cut_short);
  }
  // Whole files decode, also a JPEG that lacks only its final EOI marker and a BMP with bytes
  // after its pixels.
  Bytes padded = bmp;
  padded.insert(padded.end(), 16, 0);
  // The second frame is never used, so a GIF cut after the first one still gives it.
  const Bytes first_frame_only(gif.begin(), gif.begin() + 42);
  for (const Bytes* whole : std::vector<const Bytes*>{&jpeg, &bmp, &padded, &gif, &first_frame_only}) {
    const std::vector<PageImage> pages = image_to_images(*whole, 96);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 96);
  }
  const std::vector<PageImage> no_eoi = image_to_images(Bytes(jpeg.begin(), jpeg.end() - 2), 96);
  ASSERT_EQ(no_eoi.size(), 1u);
  EXPECT_EQ(no_eoi[0].height, 64);
  // (299 x 10 + 587 x 200 + 114 x 30) / 1000 = 123 on every pixel of the whole BMP.
  EXPECT_EQ(image_to_images(bmp, 30)[0].pixels, std::vector<std::uint8_t>(30 * 20, 123));
  // The reader passes over a pixel data offset past the end and takes the pixels after the header.
  Bytes offset_past_end = bmp;
  std::copy_n(Bytes{0xF0, 0xFF, 0xFF, 0x7F}.begin(), 4, offset_past_end.begin() + 10);
  EXPECT_EQ(image_to_images(offset_past_end, 30)[0].pixels, std::vector<std::uint8_t>(30 * 20, 123));
}

// Leaves `value` in freed memory, in a few blocks of each of `sizes` bytes, as an earlier ticket of
// the same worker leaves its pixels: an allocation of such a size soon after is likely to be given
// one of them as it is.
void leave_in_freed_memory(std::uint8_t value, std::initializer_list<std::size_t> sizes) {
  std::vector<void*> blocks;
  for (const std::size_t size : sizes) {
    for (int i = 0; i < 4; ++i) {
      void* block = std::malloc(size);
      ASSERT_NE(block, nullptr);
      volatile auto* bytes = static_cast<volatile std::uint8_t*>(block);  // written, whatever follows
      for (std::size_t k = 0; k < size; ++k) bytes[k] = value;
      blocks.push_back(block);
    }
  }
  for (void* block : blocks) std::free(block);
}

// A still WebP of `width` x `height` in one grey, as Qt writes it losslessly.
Bytes grey_webp(int width, int height, int grey) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(qRgb(grey, grey, grey));
  QByteArray webp;
  QBuffer buffer(&webp);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(picture.save(&buffer, "webp", 100));
  return Bytes(webp.begin(), webp.end());
}

TEST(Render, ImagePageDependsOnItsBytesAlone) {
  // Qt's readers leave the pixels that a damaged or sparse file does not give as the memory held
  // them, which may be an earlier ticket of the same worker. Each file here, decoded again and again
  // after other contents were left in freed memory of the size its picture takes, gives the same
  // page or the same refusal every time, and where it draws nothing the page is white.
  //
  // 58 bytes that the image fuzz target found: "BM", then a pixel data offset (0x0C000000) far past
  // the end, an info header size (0x7C000000) of no known kind, which Qt's reader takes for the
  // 12-byte core header of a 72 x 119 picture of 32 bits, and nothing like its pixels.
  const Bytes damaged_header = {
      0x42, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00,
      0x00, 0x00, 0x7C, 0x48, 0x00, 0x77, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x54, 0x00, 0x30,
      0x00, 0x00, 0x00, 0x00, 0x0C, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x49};
  // 96 x 16, palette index 0 black and 1 grey 90, drawn from the bottom: six whole rows, then ten
  // pixels, a move 50 to the right and the 36 pixels to the row's end, then the end of the bitmap:
  // the nine rows above are never drawn, and neither are the 50 pixels skipped.
  Bytes rle;
  for (int row = 0; row < 6; ++row) rle.insert(rle.end(), {96, 1, 0, 0});
  rle.insert(rle.end(), {10, 1, 0, 2, 50, 0, 36, 1, 0, 0, 0, 1});
  const Bytes sparse_rle = render_fixtures::make_rle8_bmp(96, 16, {{0, 0, 0}, {90, 90, 90}}, rle);
  const Bytes still = grey_webp(16, 10, 60);
  ASSERT_GT(still.size(), 16u);
  ASSERT_TRUE(std::equal(still.begin() + 12, still.begin() + 15, "VP8"));  // the bitstream comes first
  const Bytes opaque_animation = render_fixtures::animated_webp(still, 16, 10, 40, 30, 4, 6, false);
  const Bytes alpha_animation = render_fixtures::animated_webp(still, 16, 10, 40, 30, 4, 6, true);
  const std::string cut_short =
      "No se pudo abrir la imagen: datos de imagen incompletos: el archivo termina antes que la imagen";
  const std::string no_icns = "No se pudo abrir la imagen: formato de imagen no admitido: icns";
  const std::string unread_background =
      "No se pudo abrir la imagen: el primer cuadro del GIF no cubre la imagen y su color de fondo no está "
      "definido";
  const auto frame_on_white = [](const PageImage& page) {
    ASSERT_EQ(page.height, 30);
    EXPECT_EQ(range_in(page, 0, 0, 40, 6), std::make_pair(255, 255));
    EXPECT_EQ(range_in(page, 0, 16, 40, 30), std::make_pair(255, 255));
    EXPECT_EQ(range_in(page, 0, 6, 4, 16), std::make_pair(255, 255));
    EXPECT_EQ(range_in(page, 20, 6, 40, 16), std::make_pair(255, 255));
    const auto [lo, hi] = range_in(page, 4, 6, 20, 16);
    EXPECT_GE(lo, 57);
    EXPECT_LE(hi, 63);
  };
  struct Case {
    std::string name;
    Bytes file;
    int width_px;
    std::size_t picture_bytes;  // what the decoded picture takes
    std::string message;        // the refusal, or empty for a page checked by `page`
    std::function<void(const PageImage&)> page;
  };
  const std::vector<Case> cases = {
      {"BMP with a damaged header", damaged_header, 576, 72 * 119 * 4, cut_short, {}},
      {"run-length BMP that skips pixels and ends early", sparse_rle, 96, 96 * 16, "",
       [](const PageImage& page) {
         ASSERT_EQ(page.height, 16);
         EXPECT_EQ(range_in(page, 0, 0, 96, 9), std::make_pair(255, 255));
         EXPECT_EQ(range_in(page, 0, 9, 10, 10), std::make_pair(90, 90));
         EXPECT_EQ(range_in(page, 10, 9, 60, 10), std::make_pair(255, 255));
         EXPECT_EQ(range_in(page, 60, 9, 96, 10), std::make_pair(90, 90));
         EXPECT_EQ(range_in(page, 0, 10, 96, 16), std::make_pair(90, 90));
       }},
      {"animated WebP whose first frame covers part of it", opaque_animation, 40, 40 * 30 * 4, "",
       frame_on_white},
      {"the same with alpha", alpha_animation, 40, 40 * 30 * 4, "", frame_on_white},
      {"Apple icon whose run-length data stops early", render_fixtures::icns_rle_icon(300), 16, 16 * 16 * 4,
       no_icns, {}},
      {"whole Apple icon", render_fixtures::icns_rle_icon(10000), 16, 16 * 16 * 4, no_icns, {}},
      {"GIF whose small first frame has colours of its own", render_fixtures::small_frame_gif(true), 4,
       4 * 4 * 4, unread_background, {}},
      {"the same in the global colours", render_fixtures::small_frame_gif(false), 4, 4 * 4 * 4, "",
       [](const PageImage& page) {
         ASSERT_EQ(page.height, 4);
         EXPECT_EQ(range_in(page, 1, 1, 3, 3), std::make_pair(255, 255));  // the frame, in white
         EXPECT_EQ(range_in(page, 0, 0, 4, 1), std::make_pair(0, 0));      // the background, black
         EXPECT_EQ(range_in(page, 0, 3, 4, 4), std::make_pair(0, 0));
         EXPECT_EQ(range_in(page, 0, 1, 1, 3), std::make_pair(0, 0));
         EXPECT_EQ(range_in(page, 3, 1, 4, 3), std::make_pair(0, 0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test::Decoded> outcomes;
    for (const std::uint8_t left : {0x00, 0xFF, 0x5A, 0xC3, 0x11, 0x80}) {
      leave_in_freed_memory(left, {c.picture_bytes});
      outcomes.push_back(test::decoded_by(c.file, c.width_px, ImageDecoders::fastest));
    }
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
      SCOPED_TRACE("decoding " + std::to_string(i + 1));
      EXPECT_EQ(outcomes[i].error, outcomes[0].error);
      ASSERT_EQ(outcomes[i].pages.size(), outcomes[0].pages.size());
      if (!outcomes[0].pages.empty()) {
        EXPECT_TRUE(outcomes[i].pages[0].pixels == outcomes[0].pages[0].pixels);
      }
    }
    EXPECT_EQ(outcomes[0].error, c.message);
    if (c.page) {
      ASSERT_EQ(outcomes[0].pages.size(), 1u);
      EXPECT_EQ(outcomes[0].pages[0].width, c.width_px);
      c.page(outcomes[0].pages[0]);
    }
  }
}

TEST(Render, ImageThatCannotBeDecoded) {
  const Bytes good = rgba_png(64, 64, {10, 20, 30, 255});
  struct Case {
    std::string name;
    Bytes data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text", bytes_of("Hola, mundo"), "No se pudo abrir la imagen: formato de imagen no reconocido"},
      {"empty", {}, "No se pudo abrir la imagen: formato de imagen no reconocido"},
      {"PNG signature only", Bytes(good.begin(), good.begin() + 8), "No se pudo abrir la imagen: "},
      {"truncated PNG", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       "No se pudo abrir la imagen: "},
      {"PNG without its end", Bytes(good.begin(), good.end() - 30), "No se pudo abrir la imagen: "},
      {"declares 100000x100000", render_fixtures::png_declaring(100000, 100000),
       "No se pudo abrir la imagen: la imagen declara 100000x100000 px; el máximo es 64 megapíxeles"},
      {"declares 8001x8000", render_fixtures::png_declaring(8001, 8000),
       "No se pudo abrir la imagen: la imagen declara 8001x8000 px; el máximo es 64 megapíxeles"},
      {"BMP header only", Bytes{'B', 'M', 0, 0}, "No se pudo abrir la imagen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = payload_error([&] { image_to_images(c.data, 576); });
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(message, StartsWith(c.message));
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// fit_width

TEST(Render, FitWidthSizes) {
  struct Case {
    int w, h, width_px;
    int height;
  };
  const std::vector<Case> cases = {
      {1152, 5, 576, 2},      // 2.5 goes to the even 2
      {1152, 7, 576, 4},      // 3.5 goes to 4
      {100, 1, 576, 6},       // 5.76
      {10000, 1, 576, 1},     // never 0 rows
      {1152, 3000, 576, 1500},
      {3, 2, 576, 384},
      {40000, 2, 576, 1},
      {40000, 1, 2, 1},       // reductions beyond libswscale's single pass
      {50000, 3, 576, 1},
      {1, 1, 7000, 7000},     // an enlargement libswscale refuses
      {1, 1, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.width_px));
    for (std::uint8_t value : {0, 200, 255}) {
      const PageImage out = fit_width(uniform(c.w, c.h, value), c.width_px);
      EXPECT_EQ(out.width, c.width_px);
      EXPECT_EQ(out.height, c.height);
      ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.width_px) * c.height);
      EXPECT_EQ(range_in(out, 0, 0, out.width, out.height), std::make_pair(int{value}, int{value}));
    }
  }
}

TEST(Render, FitWidthKeepsEdgesInPlace) {
  // Black left half, white right half; a step across the middle after reducing and enlarging,
  // also at ratios where the resize falls back from libswscale.
  struct Case {
    int w, h, width_px;
  };
  for (const auto& c : std::vector<Case>{{1152, 40, 576}, {100, 10, 576}, {40000, 1, 2}, {40000, 1, 8}, {7, 3, 576}}) {
    SCOPED_TRACE(std::to_string(c.w) + " -> " + std::to_string(c.width_px));
    PageImage img = uniform(c.w, c.h, 255);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w / 2; ++x) img.pixels[static_cast<std::size_t>(y) * c.w + x] = 0;
    const PageImage out = fit_width(img, c.width_px);
    const int mid = out.height / 2;
    EXPECT_LT(at(out, 0, mid), 40);
    EXPECT_GT(at(out, out.width - 1, mid), 215);
    // Left of the middle is darker than right of it, and the change is monotone on average.
    const int q1 = out.width / 4, q3 = out.width - 1 - out.width / 4;
    EXPECT_LT(at(out, q1, mid), at(out, q3, mid));
  }
}

TEST(Render, FitWidthUnchangedAndInvalid) {
  std::mt19937 random(3);
  PageImage img{576, 9, std::vector<std::uint8_t>(576 * 9)};
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(random());
  const PageImage same = fit_width(img, 576);
  EXPECT_EQ(same.width, 576);
  EXPECT_EQ(same.height, 9);
  EXPECT_EQ(same.pixels, img.pixels);
  EXPECT_EQ(payload_error([] { fit_width(PageImage{0, 10, {}}, 576); }), "Imagen inválida (ancho 0)");
}

// ------------------------------------------------------------------------------------------------
// text_to_images

TEST(Render, TextPageHeights) {
  struct Case {
    std::string text;
    int font_size;
    int height;
  };
  const std::string ticket = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11";
  const std::vector<Case> cases = {
      {"", 24, 47},       {"a\r\nb", 24, 78},  {"a\n", 24, 78},  {"a\rb", 24, 47},   {"\n", 24, 78},
      {"a\r\n\r\n", 24, 109}, {"\r\r\n", 24, 78}, {ticket, 28, 412}, {"x", 10, 29},   {"a\nb\nc", 13, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.font_size));
    const std::vector<PageImage> pages = text_to_images(c.text, 576, c.font_size);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 576);
    EXPECT_EQ(pages[0].height, c.height);
    EXPECT_EQ(pages[0].pixels.size(), 576u * c.height);
  }
  EXPECT_EQ(text_to_images("abc", 384)[0].width, 384);
  EXPECT_EQ(text_to_images("", 576)[0].pixels, std::vector<std::uint8_t>(576 * 47, 255));
}

TEST(Render, TextIsDrawnInItsLineBand) {
  // Line 1 is empty, line 2 holds the text: ink only inside line 2's band, right of the margin.
  const PageImage p = text_to_images("\nMjÉg|_", 576, 24)[0];
  ASSERT_EQ(p.height, 16 + 2 * 31);
  EXPECT_EQ(range_in(p, 0, 0, 576, 39), std::make_pair(255, 255));   // margin and empty line 1
  EXPECT_EQ(range_in(p, 0, 0, 8, p.height), std::make_pair(255, 255));  // left margin
  EXPECT_EQ(range_in(p, 0, 70, 576, 78), std::make_pair(255, 255));  // bottom margin
  EXPECT_EQ(range_in(p, 8, 39, 200, 70).first, 0);                    // solid black strokes
  EXPECT_EQ(range_in(p, 120, 39, 576, 70), std::make_pair(255, 255));  // 6 glyphs of 14 px
  // The line's top is at y = 8 + 31: the accent of É reaches within a few rows of it.
  int top = -1;
  for (int y = 39; y < 70 && top < 0; ++y)
    if (range_in(p, 8, y, 576, y + 1).first < 128) top = y;
  EXPECT_GE(top, 39);
  EXPECT_LE(top, 43);
}

TEST(Render, TextCrLfEndsALineLikeLf) {
  const PageImage crlf = text_to_images("Total\r\n$ 12,50\r\n", 576, 24)[0];
  const PageImage lf = text_to_images("Total\n$ 12,50\n", 576, 24)[0];
  EXPECT_EQ(crlf.height, 16 + 3 * 31);
  EXPECT_EQ(crlf.pixels, lf.pixels);
  // Only the CR right before an LF goes; one before it stays in the line and is drawn.
  EXPECT_NE(text_to_images("Total\r\r\n", 576, 24)[0].pixels, text_to_images("Total\r\n", 576, 24)[0].pixels);
}

TEST(Render, TextLinesAreCutNotWrapped) {
  const PageImage p = text_to_images(std::string(400, 'M'), 100, 24)[0];
  EXPECT_EQ(p.width, 100);
  EXPECT_EQ(p.height, 47);
  EXPECT_LT(range_in(p, 90, 8, 100, 39).first, 128);  // ink up to the right edge
}

TEST(Render, TextThatIsNotUtf8DrawsReplacementCharacters) {
  const PageImage invalid = text_to_images("a\xFF\xC3(b", 576, 24)[0];
  const PageImage replaced = text_to_images("a\uFFFD\uFFFD(b", 576, 24)[0];
  EXPECT_EQ(invalid.height, 47);
  EXPECT_EQ(invalid.pixels, replaced.pixels);
  EXPECT_NE(invalid.pixels, text_to_images("a(b", 576, 24)[0].pixels);
  // A lone CR stays in its line and is drawn as the font draws it; it does not end the line.
  EXPECT_EQ(text_to_images("a\rb", 576, 24)[0].height, 47);
}

TEST(Render, TextPagesDrawnAtOnceMatchTheSameDrawnAlone) {
  // Threads drawing at once, each at its own size, so that a font face shared without care would
  // mix sizes or glyphs between pages.
  // Some hundreds of different glyphs, so that each page keeps FreeType busy for a while.
  std::u32string chars = U"TOTAL $ 1.234,56\nGracias por su compra\r\n";
  for (char32_t c = 0x21; c < 0x7F; ++c) chars += c;
  chars += U'\n';
  for (char32_t c = 0xA1; c < 0x250; ++c) chars += (c % 64 == 0) ? U'\n' : c;
  for (char32_t c = 0x391; c < 0x450; ++c) chars += (c % 64 == 0) ? U'\n' : c;
  const std::string text = to_utf8(chars);
  const std::vector<int> sizes = {18, 24, 28, 40, 13, 24, 33, 18};
  std::vector<PageImage> alone;
  for (int size : sizes) alone.push_back(text_to_images(text, 576, size)[0]);

  constexpr int ROUNDS = 20;
  std::vector<int> mismatches(sizes.size(), 0);
  std::latch start(static_cast<std::ptrdiff_t>(sizes.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < ROUNDS; ++round) {
        if (text_to_images(text, 576, sizes[t])[0].pixels != alone[t].pixels) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    SCOPED_TRACE(sizes[t]);
    EXPECT_EQ(mismatches[t], 0);
  }
}

TEST(Render, HugeTextIsRefused) {
  // 200000 px at most: 6451 lines of 31 px at size 24.
  const PageImage largest = text_to_images(std::string(6450, '\n'), 576, 24)[0];
  EXPECT_EQ(largest.height, 16 + 31 * 6451);
  EXPECT_EQ(payload_error([] { text_to_images(std::string(6451, '\n'), 576, 24); }),
            "El texto tiene 6452 líneas; el máximo es 6451");
  EXPECT_EQ(payload_error([] { text_to_images(std::string(7'000'000, '\n'), 576, 28); }),
            "El texto tiene 7000001 líneas; el máximo es 5555");
}

}  // namespace
}  // namespace agent
