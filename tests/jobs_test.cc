#include "agent/jobs/jobs.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/print/escpos.h"
#include "agent/base/version.h"
#include "agent/print/printers.h"
#include "agent/render/render.h"
#include "agent/base/text.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

namespace agent {
namespace {

using fixtures::base64;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using namespace test;

// The tests that look at installed printers run against the private cupsd that ctest starts.
void require_cupsd() {
  ASSERT_NE(std::getenv("CUPS_SERVER"), nullptr)
      << "run through ctest, which starts the private cupsd and sets CUPS_SERVER";
}

std::string local_stamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &t));
}

std::string file_destination(const std::filesystem::path& path) { return "file://" + path.string(); }

TEST(Jobs, CopiasReadsWholeNumbersAndHoldsThemBetweenOneAndTen) {
  struct Case {
    const char* name;
    Json value;
    int expected;
  };
  const int fallback = 4;
  const std::vector<Case> cases = {
      {"absent or null", Json(), fallback},
      {"zero", 0, 1},
      {"negative", -4, 1},
      {"above ten", 25, 10},
      {"exactly ten", 10, 10},
      {"real truncated", 2.9, 2},
      {"negative real", -2.9, 1},
      {"real below one", 0.7, 1},
      {"huge real", 1e300, 10},
      {"huge negative real", -1e300, 1},
      {"huge unsigned", Json(18446744073709551615ull), 10},
      {"text with blanks", " 3 ", 3},
      {"text with sign", "+7", 7},
      {"negative text", "-2", 1},
      {"text too large for any integer", "99999999999999999999999", 10},
      {"text real", "2.5", fallback},
      {"word", "tres", fallback},
      {"empty text", "", fallback},
      {"list", Json::array({3}), fallback},
      {"object", Json::object({{"n", 3}}), fallback},
      {"true", true, 1},
      {"false", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, _copias(c.value, fallback));
  }
  EXPECT_EQ(7, _copias(Json(), 7));
}

TEST(Jobs, ImpresoraOverrideAcceptsOnlyInstalledPrinters) {
  require_cupsd();
  EXPECT_EQ("", _impresora_override(Json()));
  EXPECT_EQ("", _impresora_override(""));
  EXPECT_EQ("POS-80", _impresora_override("POS-80"));
  EXPECT_EQ("Oficina", _impresora_override(" \tOficina \n"));

  for (const Json& bad : {Json(false), Json(true), Json(0), Json(3.5), Json::array({"POS-80"}),
                          Json::object({{"nombre", "POS-80"}})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THAT([&] { _impresora_override(bad); },
                ThrowsMessage<PayloadError>("El campo 'impresora' debe ser texto"));
  }

  struct Case {
    std::string name;
    std::string quoted;
  };
  const std::vector<Case> unknown = {
      {"   ", "''"},
      {"pos-80", "'pos-80'"},  // names are compared with their case
      {"NoExiste", "'NoExiste'"},
      {"file:///tmp/t.bin", "'file:///tmp/t.bin'"},
      {"127.0.0.1:9100", "'127.0.0.1:9100'"},
      {"/dev/usb/lp0", "'/dev/usb/lp0'"},
      {"Caja d'Oro", "\"Caja d'Oro\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"C:\\POS", "'C:\\\\POS'"},
      {"uno\tdos", "'uno\\tdos'"},
      {"x\x01y", "'x\\x01y'"},
      {"Tickets Cafetería", "'Tickets Cafetería'"},
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { _impresora_override(c.name); },
                ThrowsMessage<PayloadError>("Impresora no reconocida: " + c.quoted +
                                            "; configúrala desde la página del agente"));
  }
}

TEST(Jobs, ImprimirReportsTheFirstFaultInRequestOrder) {
  AgentState state{Config{}};
  require_cupsd();
  TempDir dir;
  Config cfg;
  cfg.impresora = file_destination(dir.path / "t.bin");
  const std::string text = base64("hola");
  const std::string pdf_error_prefix = "No se pudo abrir el PDF: ";

  struct Case {
    const char* name;
    Json payload;
    std::string message;  // the whole message, or its beginning when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"array", Json::array(), "El cuerpo debe ser un objeto JSON"},
      {"text", "archivo", "El cuerpo debe ser un objeto JSON"},
      {"null", Json(), "El cuerpo debe ser un objeto JSON"},
      {"number", 12, "El cuerpo debe ser un objeto JSON"},
      {"no archivo", Json::object(), "El campo 'archivo' está vacío"},
      {"both empty", {{"archivo", ""}, {"base64", ""}}, "El campo 'archivo' está vacío"},
      {"empty by rule", {{"archivo", 0}, {"base64", false}}, "El campo 'archivo' está vacío"},
      {"empty list and object", {{"archivo", Json::array()}, {"base64", Json::object()}},
       "El campo 'archivo' está vacío"},
      {"archivo not text wins over base64", {{"archivo", 5}, {"base64", text}, {"tipo", "text/plain"}},
       "El campo 'archivo' está vacío"},
      {"only blanks", {{"archivo", "  \n "}}, "El campo 'archivo' está vacío"},
      {"not base64", {{"archivo", "**"}}, "El campo 'archivo' no es base64 válido: ", true},
      {"bad content before bad printer", {{"archivo", "**"}, {"impresora", "NoExiste"}},
       "El campo 'archivo' no es base64 válido: ", true},
      {"bad content before printer of wrong type", {{"archivo", "**"}, {"impresora", 3}},
       "El campo 'archivo' no es base64 válido: ", true},
      {"decodes to nothing", {{"archivo", "data:text/plain;base64,"}}, "El archivo decodificado está vacío"},
      {"unsupported type", {{"archivo", text}, {"tipo", "application/octet-stream"}},
       "Tipo de archivo no soportado: application/octet-stream"},
      {"no signature no type", {{"archivo", text}}, pdf_error_prefix, true},
      {"empty tipo falls back to pdf", {{"archivo", text}, {"tipo", ""}}, pdf_error_prefix, true},
      {"tipo false falls back to data url", {{"archivo", "data:application/x-foo;base64," + text}, {"tipo", false}},
       "Tipo de archivo no soportado: application/x-foo"},
      {"unreadable image", {{"archivo", text}, {"tipo", "image/gif"}}, "No se pudo abrir la imagen: ", true},
      {"printer of wrong type", {{"archivo", text}, {"tipo", "text/plain"}, {"impresora", 7}},
       "El campo 'impresora' debe ser texto"},
      {"printer not installed", {{"archivo", text}, {"tipo", "text/plain"}, {"impresora", "NoExiste"}},
       "Impresora no reconocida: 'NoExiste'; configúrala desde la página del agente"},
      {"printer blanks only", {{"archivo", text}, {"tipo", "text/plain"}, {"impresora", "  "}},
       "Impresora no reconocida: ''; configúrala desde la página del agente"},
      {"settings destination is no choice", {{"archivo", text}, {"tipo", "text/plain"}, {"impresora", cfg.impresora}},
       "Impresora no reconocida: '" + cfg.impresora + "'; configúrala desde la página del agente"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      imprimir(state, c.payload, cfg);
      ADD_FAILURE() << "no failure";
    } catch (const PayloadError& e) {
      if (c.prefix) {
        EXPECT_THAT(e.what(), StartsWith(c.message));
      } else {
        EXPECT_EQ(c.message, e.what());
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t.bin")) << "a failed request printed";
}

TEST(Jobs, AFieldOfAnotherJsonTypeIsRefusedNamingTheField) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  cfg.impresora = file_destination(dir.path / "t.bin");
  const std::string text = base64("hola");
  struct Case {
    const char* name;
    Json payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tipo a number", {{"archivo", text}, {"tipo", 1}}, "El campo 'tipo' debe ser texto"},
      {"tipo true", {{"archivo", text}, {"tipo", true}}, "El campo 'tipo' debe ser texto"},
      {"tipo a list", {{"archivo", text}, {"tipo", Json::array({"text/plain"})}}, "El campo 'tipo' debe ser texto"},
      {"tipo an object", {{"archivo", text}, {"tipo", {{"t", "text/plain"}}}}, "El campo 'tipo' debe ser texto"},
      {"impresora a number", {{"archivo", text}, {"tipo", "text/plain"}, {"impresora", 5}},
       "El campo 'impresora' debe ser texto"},
      {"id a number", {{"archivo", text}, {"tipo", "text/plain"}, {"id", 5}},
       "El campo 'id' debe ser un texto de 1 a 100 caracteres"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { imprimir(state, c.payload, cfg); }, ThrowsMessage<PayloadError>(c.message));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t.bin")) << "a refused request printed";
  // With `archivo` given, `base64` is not looked at.
  EXPECT_EQ("text", imprimir(state, {{"archivo", text}, {"base64", 7}, {"tipo", "text/plain"}}, cfg).tipo);
}

TEST(Jobs, PdfPrintsToAFileAsOneTicketWithEveryPage) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  const auto out = dir.path / "new" / "folder" / "ticket.bin";
  cfg.impresora = "  " + file_destination(out) + " ";  // the settings' value is used trimmed
  // Two pages 288 pt wide (scale 2 at 576 dots): 200 pt and 100 pt high, each with a black block.
  const auto pdf = fixtures::make_pdf({
      {288, 200, {{0, 0, 144, 100, 0}}},
      {288, 100, {{144, 50, 144, 50, 0}}},
  });
  const std::string before = local_stamp("%Y-%m-%dT%H:%M:%S");
  const JobResult r = imprimir(state, {{"archivo", base64(pdf)}, {"otro", "ignorado"}}, cfg);
  const std::string after = local_stamp("%Y-%m-%dT%H:%M:%S");

  EXPECT_TRUE(r.ok);
  EXPECT_EQ(file_destination(out), r.impresora);
  EXPECT_EQ("archivo " + out.string(), r.canal);
  EXPECT_EQ("escpos", r.modo);
  EXPECT_EQ("pdf", r.tipo);
  EXPECT_EQ(2, r.paginas);
  EXPECT_EQ(1, r.copias);
  EXPECT_EQ(600, r.alto_px);
  EXPECT_GE(r.ms, 0);
  EXPECT_THAT(r.fecha, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_LE(before, r.fecha);
  EXPECT_GE(after, r.fecha);

  const auto bytes = read_bytes(out);
  EXPECT_EQ(static_cast<long long>(bytes.size()), r.bytes);
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ((fixtures::Bytes{0x1B, 0x40, 0x1B, 0x61, 0x00}), fixtures::Bytes(bytes.begin(), bytes.begin() + 5));
  // Default settings: feed 4 lines, then the partial cut, no drawer pulse.
  EXPECT_EQ((fixtures::Bytes{0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00}),
            fixtures::Bytes(bytes.end() - 7, bytes.end()));
  const auto preview = decode_raster_preview(bytes);
  ASSERT_TRUE(preview);
  EXPECT_EQ(576, preview->width);
  EXPECT_EQ(600, preview->height);
  // Page 1: black top-left quarter; page 2 (rows 400..599): black lower right half.
  EXPECT_EQ(0, grey_at(*preview, 100, 100));
  EXPECT_EQ(255, grey_at(*preview, 400, 100));
  EXPECT_EQ(255, grey_at(*preview, 100, 300));
  EXPECT_EQ(255, grey_at(*preview, 400, 450));
  EXPECT_EQ(0, grey_at(*preview, 400, 550));
  EXPECT_EQ(255, grey_at(*preview, 100, 550));

  ASSERT_TRUE(state.last_job());
  EXPECT_EQ(to_json(r), to_json(*state.last_job()));
}

TEST(Jobs, ImageAndTextPrintAtTheDotWidth) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  cfg.ancho_mm = 58;  // 384 dots
  const auto out = dir.path / "t.bin";
  cfg.impresora = file_destination(out);

  // A 192 x 100 PNG, black on its left half, fitted to 384 x 200.
  const auto png = fixtures::make_png(192, 100, {{0, 0, 96, 100}});
  JobResult r = imprimir(state, {{"archivo", "data:image/png;base64," + base64(png)}}, cfg);
  EXPECT_EQ("image", r.tipo);
  EXPECT_EQ(1, r.paginas);
  EXPECT_EQ(200, r.alto_px);
  auto preview = decode_raster_preview(read_bytes(out));
  ASSERT_TRUE(preview);
  EXPECT_EQ(384, preview->width);
  EXPECT_EQ(200, preview->height);
  EXPECT_EQ(0, grey_at(*preview, 50, 100));
  EXPECT_EQ(255, grey_at(*preview, 300, 100));

  // Text from `base64` when `archivo` is empty; its type from `tipo`. Two lines at size 24:
  // 8 + 2 x 31 + 8 rows, ink only inside the two line boxes.
  r = imprimir(state, {{"archivo", ""}, {"base64", base64("HOLA\r\nMUNDO")}, {"tipo", "text/plain"}}, cfg);
  EXPECT_EQ("text", r.tipo);
  EXPECT_EQ(78, r.alto_px);
  preview = decode_raster_preview(read_bytes(out));
  ASSERT_TRUE(preview);
  EXPECT_EQ(384, preview->width);
  EXPECT_EQ(78, preview->height);
  EXPECT_GT(black_in(*preview, 8, 8, 120, 39), 50);
  EXPECT_GT(black_in(*preview, 8, 39, 120, 70), 50);
  EXPECT_EQ(0, black_in(*preview, 0, 0, 384, 6));
  EXPECT_EQ(0, black_in(*preview, 0, 72, 384, 78));
  EXPECT_EQ(0, black_in(*preview, 200, 0, 384, 78));
}

TEST(Jobs, TextThatIsNotUtf8PrintsAReplacementCharacter) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  const auto out = dir.path / "t.bin";
  cfg.impresora = file_destination(out);
  const fixtures::Bytes raw = {'a', 0xFF, 'b', 0xC3};  // a lone 0xFF and a cut-off sequence
  imprimir(state, {{"archivo", "data:text/plain;base64," + base64(raw)}}, cfg);
  const auto expected = build_ticket(text_to_images("a\xEF\xBF\xBD" "b\xEF\xBF\xBD", 576));
  EXPECT_EQ(expected, read_bytes(out));
}

TEST(Jobs, CopiesSendTheSameTicketEachTime) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  cfg.copias = 2;
  const auto out = dir.path / "t.bin";
  cfg.impresora = file_destination(out);
  const auto pdf = fixtures::make_pdf({{288, 100, {{10, 10, 50, 50, 0}}}});

  JobResult r = imprimir(state, {{"archivo", base64(pdf)}, {"copias", "3"}}, cfg);
  const auto one = read_bytes(out);  // each copy replaces the file: it holds one ticket
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(3, r.copias);
  EXPECT_EQ(3 * static_cast<long long>(one.size()), r.bytes);
  auto preview = decode_raster_preview(one);
  ASSERT_TRUE(preview);
  EXPECT_EQ(200, preview->height);

  r = imprimir(state, {{"archivo", base64(pdf)}}, cfg);  // the settings' count
  EXPECT_EQ(2, r.copias);
  EXPECT_EQ(2 * static_cast<long long>(one.size()), r.bytes);

  // Over TCP every copy is its own connection carrying the whole ticket.
  fixtures::TcpSink sink;
  cfg.impresora = sink.destination();
  r = imprimir(state, {{"archivo", base64(pdf)}, {"copias", 3}}, cfg);
  EXPECT_EQ("red " + sink.destination(), r.canal);
  const auto got = sink.wait_for(3);
  ASSERT_EQ(3u, got.size());
  for (const auto& c : got) EXPECT_EQ(one, c.data);
  EXPECT_EQ(3, sink.accepted());
}

TEST(Jobs, TicketOptionsComeFromTheSettings) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  const auto out = dir.path / "t.bin";
  cfg.impresora = file_destination(out);
  cfg.margen_izq_puntos = 8;
  cfg.lineas_avance = 0;
  cfg.cortar = false;
  cfg.abrir_gaveta = true;
  cfg.umbral = 100;
  // Grey 120: printed at the default threshold 160, not at 100.
  const auto pdf = fixtures::make_pdf({{288, 100, {{0, 0, 144, 100, 120.0 / 255}, {144, 0, 144, 100, 0}}}});
  imprimir(state, {{"archivo", base64(pdf)}}, cfg);
  const auto bytes = read_bytes(out);
  ASSERT_GE(bytes.size(), 5u);
  // No feed and no cut: the drawer pulse follows the last band directly.
  EXPECT_EQ((fixtures::Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA}), fixtures::Bytes(bytes.end() - 5, bytes.end()));
  const auto preview = decode_raster_preview(bytes);
  ASSERT_TRUE(preview);
  EXPECT_EQ(584, preview->width);  // 576 dots after an 8-dot margin
  EXPECT_EQ(0, black_in(*preview, 0, 0, 8, 200));
  EXPECT_EQ(0, black_in(*preview, 20, 20, 280, 180));
  EXPECT_EQ(260 * 160, black_in(*preview, 310, 20, 570, 180));

  cfg.umbral = 160;
  cfg.dither = true;
  imprimir(state, {{"archivo", base64(pdf)}}, cfg);
  const auto dithered = decode_raster_preview(read_bytes(out));
  ASSERT_TRUE(dithered);
  const int dots = black_in(*dithered, 20, 20, 280, 180);
  // Error diffusion of grey 120 inks a little more than half of the area, never all or none.
  EXPECT_GT(dots, 260 * 160 * 4 / 10);
  EXPECT_LT(dots, 260 * 160 * 7 / 10);
}

TEST(Jobs, TestTicketTextCutsTheDestinationAfter28Characters) {
  std::tm when{};
  when.tm_year = 2025 - 1900;
  when.tm_mon = 2;  // March
  when.tm_mday = 1;
  when.tm_hour = 4;
  when.tm_min = 5;
  when.tm_sec = 9;
  Config cfg;
  cfg.modo = "driver";
  cfg.ancho_mm = 58;
  // 40 characters, several of them two bytes long in UTF-8.
  const std::string destination = "Impresora térmica ñandú de la caja 01234";
  ASSERT_EQ(40u, to_u32(destination).size());
  EXPECT_EQ(
      "MIRTAVEN PRINT AGENT\n"
      "Version 1.0.0\n"
      "\n"
      "Prueba de impresion OK\n"
      "01/03/2025 04:05:09\n"
      "Impresora: Impresora térmica ñandú de l\n"
      "Modo: driver  Ancho: 58mm (500px)\n"
      "\n"
      "|------------------------------|\n"
      "Si esta linea se ve completa,\n"
      "el ancho esta bien configurado.",
      _test_ticket_text(cfg, destination, 500, when));
}

TEST(Jobs, EmptyMembersFallBackToTheNextSource) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  const auto out = dir.path / "t.bin";
  cfg.impresora = file_destination(out);
  const std::string text = base64("HOLA");
  const auto expected = build_ticket(text_to_images("HOLA", 576));
  // Each of these `archivo` values counts as empty, so the content comes from `base64`; each of
  // these `tipo` values too, so the type comes from the data URL.
  for (const Json& empty : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    SCOPED_TRACE(empty.dump());
    std::filesystem::remove(out);
    JobResult r = imprimir(state, {{"archivo", empty}, {"base64", "data:text/plain;base64," + text}, {"tipo", empty}}, cfg);
    EXPECT_EQ("text", r.tipo);
    EXPECT_EQ(expected, read_bytes(out));
    r = imprimir(state, {{"archivo", "data:text/plain;base64," + text}, {"tipo", empty}}, cfg);
    EXPECT_EQ("text", r.tipo);
  }
  // A declared type overrules the data URL's; blanks are no empty type.
  EXPECT_THAT([&] { imprimir(state, {{"archivo", "data:text/plain;base64," + text}, {"tipo", "image/gif"}}, cfg); },
              ThrowsMessage<PayloadError>(StartsWith("No se pudo abrir la imagen: ")));
  EXPECT_THAT([&] { imprimir(state, {{"archivo", "data:text/plain;base64," + text}, {"tipo", " "}}, cfg); },
              ThrowsMessage<PayloadError>(StartsWith("Tipo de archivo no soportado: ")));
}

TEST(Jobs, TestTicketHasItsElevenLines) {
  AgentState state{Config{}};
  struct Case {
    int ancho_mm;
    int puntos;
    int width;
    int font_size;
    int height;
  };
  const std::vector<Case> cases = {
      {80, 0, 576, 28, 412},  // 16 + 11 x 36
      {58, 0, 384, 19, 280},  // 16 + 11 x 24
      {58, 500, 500, 25, 368},
      {80, 300, 300, 18, 269},  // 300 / 20 = 15, never below 18
  };
  // The destination of the ticket line is cut after 28 characters, not bytes.
  TempDir folder("ñandú-");
  const std::string destination = file_destination(folder.path / "prueba.bin");
  std::u32string wide = to_u32(destination);
  ASSERT_GT(wide.size(), 28u);
  const std::string shown = to_utf8(wide.substr(0, 28));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Config cfg;
    cfg.impresora = destination;
    cfg.ancho_mm = c.ancho_mm;
    cfg.puntos = c.puntos;
    cfg.copias = 5;  // a test ticket is one copy all the same
    const std::string before = local_stamp("%d/%m/%Y %H:%M:%S");
    const JobResult r = prueba(state, cfg);
    const std::string after = local_stamp("%d/%m/%Y %H:%M:%S");

    EXPECT_EQ("prueba", r.tipo);
    EXPECT_EQ(destination, r.impresora);
    EXPECT_EQ(1, r.copias);
    EXPECT_EQ(1, r.paginas);
    EXPECT_EQ(c.height, r.alto_px);
    EXPECT_EQ("escpos", r.modo);

    const auto printed = read_bytes(folder.path / "prueba.bin");
    EXPECT_EQ(static_cast<long long>(printed.size()), r.bytes);
    bool matched = false;
    for (const std::string& stamp : {before, after}) {
      const std::string text = std::string("MIRTAVEN PRINT AGENT\n") + "Version 1.0.0\n" + "\n" +
                               "Prueba de impresion OK\n" + stamp + "\n" + "Impresora: " + shown + "\n" +
                               "Modo: escpos  Ancho: " + std::to_string(c.ancho_mm) + "mm (" +
                               std::to_string(c.width) + "px)\n" + "\n" +
                               "|------------------------------|\n" + "Si esta linea se ve completa,\n" +
                               "el ancho esta bien configurado.";
      matched = matched || build_ticket(text_to_images(text, c.width, c.font_size)) == printed;
    }
    EXPECT_TRUE(matched) << "the ticket is not the eleven expected lines at size " << c.font_size;
    ASSERT_TRUE(state.last_job());
    EXPECT_EQ("prueba", state.last_job()->tipo);
  }
}

// Points the CUPS tools at a scheduler that isn't there, so no printer is installed.
class NoPrinters {
 public:
  NoPrinters() {
    if (const char* v = std::getenv("CUPS_SERVER")) saved_ = v;
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  }
  ~NoPrinters() {
    if (saved_) {
      setenv("CUPS_SERVER", saved_->c_str(), 1);
    } else {
      unsetenv("CUPS_SERVER");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Jobs, NoPrinterAnywhereFailsBeforePrinting) {
  AgentState state{Config{}};
  NoPrinters none;
  Config cfg;  // no destination configured
  const std::string message = "No hay impresoras instaladas y no se configuró ninguna";
  EXPECT_THAT([&] { prueba(state, cfg); }, ThrowsMessage<PrinterError>(message));
  EXPECT_THAT([&] { imprimir(state, {{"archivo", base64("hola")}, {"tipo", "text/plain"}}, cfg); },
              ThrowsMessage<PrinterError>(message));
  // The content is still looked at first.
  EXPECT_THAT([&] { imprimir(state, {{"archivo", base64("hola")}}, cfg); },
              ThrowsMessage<PayloadError>(StartsWith("No se pudo abrir el PDF: ")));
  // A printer named in the request must be installed, and nothing is.
  EXPECT_THAT([&] { imprimir(state, {{"archivo", base64("hola")}, {"tipo", "text/plain"}, {"impresora", "POS-80"}}, cfg); },
              ThrowsMessage<PayloadError>("Impresora no reconocida: 'POS-80'; configúrala desde la página del agente"));
}

TEST(Jobs, RequestPicksAnInstalledPrinterOrTheAutomaticChoice) {
  AgentState state{Config{}};
  require_cupsd();
  Config cfg;
  const Json text = base64("hola");
  JobResult r = imprimir(state, {{"archivo", text}, {"tipo", "text/plain"}, {"impresora", " Composer "}}, cfg);
  EXPECT_EQ("Composer", r.impresora);
  EXPECT_EQ("CUPS 'Composer' (raw)", r.canal);
  // Nothing configured, nothing requested: the automatic choice, a thermal printer here.
  r = imprimir(state, {{"archivo", text}, {"tipo", "text/plain"}, {"impresora", ""}}, cfg);
  EXPECT_EQ("CUPS '" + r.impresora + "' (raw)", r.canal);
  bool thermal = false;
  for (const PrinterInfo& p : list_printers()) thermal = thermal || (p.nombre == r.impresora && p.termica);
  EXPECT_TRUE(thermal) << r.impresora;
}

TEST(Jobs, FailedJobLeavesTheLastJobAndTheLockAsTheyWere) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  cfg.impresora = file_destination(dir.path / "t.bin");
  const std::string job = base64("hola");
  const JobResult first = imprimir(state, {{"archivo", job}, {"tipo", "text/plain"}}, cfg);
  ASSERT_TRUE(state.last_job());
  ASSERT_EQ(to_json(first), to_json(*state.last_job()));

  // Nobody listens on this port: the first copy fails.
  const int port = free_port();
  cfg.impresora = "tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_THAT([&] { imprimir(state, {{"archivo", job}, {"tipo", "text/plain"}, {"copias", 2}}, cfg); },
              ThrowsMessage<PrinterError>(StartsWith("No se pudo conectar con 127.0.0.1:" +
                                                     std::to_string(port) + ": ")));
  ASSERT_TRUE(state.last_job());
  EXPECT_EQ(to_json(first), to_json(*state.last_job()));

  // The print lock was released: the next job goes through.
  cfg.impresora = file_destination(dir.path / "t.bin");
  const JobResult next = imprimir(state, {{"archivo", job}, {"tipo", "text/plain"}}, cfg);
  EXPECT_EQ(to_json(next), to_json(*state.last_job()));
}

TEST(Jobs, FailureOnTheSecondCopyKeepsTheFirstPrinted) {
  AgentState state{Config{}};
  // A ticket far larger than the socket buffers, so a reset connection is noticed while sending.
  std::vector<PageImage> pages(2);
  for (PageImage& p : pages) {
    p.width = 2048;
    p.height = 16000;
    p.pixels.assign(static_cast<std::size_t>(p.width) * p.height, 255);
    for (int y = 0; y < p.height; y += 2) p.pixels[static_cast<std::size_t>(y) * p.width + y % p.width] = 0;
  }
  const auto ticket = build_ticket(pages);
  ASSERT_GT(ticket.size(), 8000000u);

  fixtures::TcpSink sink(1, 4096);  // reads the first connection, resets the later ones
  Config cfg;
  cfg.impresora = sink.destination();
  const auto before = state.last_job();
  EXPECT_THAT([&] { _dispatch(state, {pages, {}}, std::nullopt, sink.destination(), 3, cfg, "pdf", std::chrono::steady_clock::now()); },
              ThrowsMessage<PrinterError>(StartsWith("No se pudo conectar con " + sink.destination() + ": ")));
  const auto got = sink.wait_for(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(ticket, got[0].data);
  EXPECT_EQ(2, sink.accepted()) << "no third copy may be tried";
  EXPECT_EQ(before.has_value(), state.last_job().has_value());
  if (before && state.last_job()) {
    EXPECT_EQ(to_json(*before), to_json(*state.last_job()));
  }
}

TEST(Jobs, ResultIsWrittenWithItsMembersInOrder) {
  JobResult r;
  r.impresora = "POS-80";
  r.canal = "CUPS 'POS-80' (raw)";
  r.modo = "escpos";
  r.tipo = "image";
  r.paginas = 1;
  r.copias = 2;
  r.alto_px = 300;
  r.bytes = 43210;
  r.ms = 17;
  r.fecha = "2025-03-01T14:05:09";
  EXPECT_EQ(
      "{\"ok\": true, \"impresora\": \"POS-80\", \"canal\": \"CUPS 'POS-80' (raw)\", \"modo\": \"escpos\", "
      "\"tipo\": \"image\", \"paginas\": 1, \"copias\": 2, \"alto_px\": 300, \"bytes\": 43210, \"ms\": 17, "
      "\"fecha\": \"2025-03-01T14:05:09\"}",
      dump_spaced(to_json(r)));
}

TEST(Jobs, ColumnasReadsTheSettingsConversionWithTheSettingsAsDefault) {
  struct Case {
    const char* name;
    Json value;
    int expected;
  };
  const int fallback = 42;
  const std::vector<Case> cases = {
      {"absent or null", Json(), fallback},
      {"zero: the default size", 0, 0},
      {"48", 48, 48},
      {"text", " 32 ", 32},
      {"below 24", 10, 24},
      {"above 64", 80, 64},
      {"negative", -5, 0},
      {"real truncated", 48.7, 48},
      {"text real", "2.5", fallback},
      {"word", "cuarenta", fallback},
      {"list", Json::array({48}), fallback},
      {"object", Json::object({{"n", 48}}), fallback},
      {"true", true, 24},
      {"false", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, _columnas(c.value, fallback));
  }
}

TEST(Jobs, TextColumnsComeFromTheSettingsOrTheRequest) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  const auto out = dir.path / "t.bin";
  cfg.impresora = file_destination(out);
  const std::string text = "1234567890123456789012345678901234567890123456789";  // 49 characters
  const auto height_at = [&](const Json& extra, const Config& c) {
    Json request = {{"archivo", base64(text)}, {"tipo", "text/plain"}};
    for (const auto& [k, v] : extra.items()) request[k] = v;
    const JobResult r = imprimir(state, request, c);
    const auto preview = decode_raster_preview(read_bytes(out));
    EXPECT_TRUE(preview);
    EXPECT_EQ(r.alto_px, preview ? preview->height : -1);
    return std::make_pair(r.alto_px, r.lineas_cortadas);
  };
  // 0: size 24, line height 31, and the ruler cut after its 40th character.
  EXPECT_EQ(std::make_pair(47LL, 1), height_at(Json::object(), cfg));
  // 48 columns at 576 dots: a smaller size, so a shorter page, and the 49 characters still fit
  // within the paper (the right margin holds a little more than a cell).
  Config columns = cfg;
  columns.columnas_texto = 48;
  const long long at_48 = height_at(Json::object(), columns).first;
  EXPECT_LT(at_48, 47);
  EXPECT_EQ(16 + 13 * font_size_for_columns(48, 576) / 10, at_48);
  // The request's `columnas` wins over the settings, 0 included.
  EXPECT_EQ(std::make_pair(47LL, 1), height_at({{"columnas", 0}}, columns));
  EXPECT_EQ(at_48, height_at({{"columnas", "48"}}, cfg).first);
  EXPECT_EQ(16 + 13 * font_size_for_columns(24, 576) / 10, height_at({{"columnas", 5}}, cfg).first);
  // A value of no use leaves it to the settings.
  EXPECT_EQ(at_48, height_at({{"columnas", Json::array({24})}}, columns).first);
}

TEST(Jobs, CutLinesAreCountedInTheResultAndLogged) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  cfg.impresora = file_destination(dir.path / "t.bin");
  const std::string text =
      "TOTAL\n" + std::string(45, '=') + "\n" + std::string(40, '-') + "   \n" + std::string(60, 'x');
  testing::internal::CaptureStderr();
  const JobResult r = imprimir(state, {{"archivo", base64(text)}, {"tipo", "text/plain"}}, cfg);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(2, r.lineas_cortadas);
  EXPECT_THAT(log, HasSubstr("WARNING agent.jobs: 2 líneas del texto no caben en el ancho y se cortaron\n"));
  const Json j = to_json(r);
  EXPECT_EQ("lineas_cortadas", (--j.end()).key());
  EXPECT_EQ(2, j["lineas_cortadas"]);

  // Nothing cut: no member, no warning.
  testing::internal::CaptureStderr();
  const JobResult whole =
      imprimir(state, {{"archivo", base64("TOTAL\n" + std::string(40, '='))}, {"tipo", "text/plain"}}, cfg);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("WARNING")));
  EXPECT_EQ(0, whole.lineas_cortadas);
  EXPECT_FALSE(to_json(whole).contains("lineas_cortadas"));
}

TEST(Jobs, ResultWritesCutLinesAfterTheDestination) {
  JobResult r;
  r.tipo = "text";
  r.destino = "Cocina";
  r.lineas_cortadas = 3;
  const Json j = to_json(r);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ("destino", keys[keys.size() - 2]);
  EXPECT_EQ("lineas_cortadas", keys.back());
  EXPECT_EQ(3, j["lineas_cortadas"]);
}

TEST(Jobs, TestTicketFollowsTheTextColumns) {
  AgentState state{Config{}};
  TempDir dir;
  Config cfg;
  cfg.ancho_mm = 58;  // 384 dots: the test ticket's own size is max(18, 384 / 20) = 19
  cfg.impresora = file_destination(dir.path / "t.bin");
  EXPECT_EQ(16 + 11 * (13 * 19 / 10), prueba(state, cfg).alto_px);
  cfg.columnas_texto = 42;
  const int size = font_size_for_columns(42, 384);
  EXPECT_LT(size, 19);
  EXPECT_EQ(16 + 11 * (13 * size / 10), prueba(state, cfg).alto_px);
}

}  // namespace
}  // namespace agent
