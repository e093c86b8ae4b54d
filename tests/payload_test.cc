// A job's payload: the base64 field decoded (with the media type of a data URL before it) and the
// kind of content told from its bytes and its media type.
#include "agent/render/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using ::testing::StartsWith;
using render_fixtures::Bytes;
using render_fixtures::bytes_of;
using test::payload_error;

const std::string BAD_BASE64 = "El campo 'archivo' no es base64 válido: ";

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
    EXPECT_EQ(kind_name(detect_kind(*c.data, c.tipo)), c.kind);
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
  EXPECT_EQ(kind_name(detect_kind(bytes_of("B"), "text/plain")), "text");
}

}  // namespace
}  // namespace agent
