#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/settings/config.h"
#include "agent/base/json.h"
#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::ThrowsMessage;
using namespace test;

// config.json of a first start, as the build's default origins give it.
const char* const DEFAULT_CONFIG_TEXT =
    "{\n"
    "  \"puerto\": 9876,\n"
    "  \"impresora\": \"\",\n"
    "  \"modo\": \"escpos\",\n"
    "  \"ancho_mm\": 80,\n"
    "  \"puntos\": 0,\n"
    "  \"dither\": false,\n"
    "  \"umbral\": 160,\n"
    "  \"lineas_avance\": 4,\n"
    "  \"cortar\": true,\n"
    "  \"abrir_gaveta\": false,\n"
    "  \"copias\": 1,\n"
    "  \"margen_izq_puntos\": 0,\n"
    "  \"origenes_permitidos\": [\n"
    "    \"https://*.mirtaven.com\",\n"
    "    \"https://mirtaven.com\",\n"
    "    \"https://mirtaven-facturacion.vercel.app\",\n"
    "    \"https://mirtaven-facturacion.netlify.app\",\n"
    "    \"https://mirtaven-facturacion-dev.vercel.app\",\n"
    "    \"https://mirtaven-facturacion-dev.netlify.app\",\n"
    "    \"http://localhost:*\",\n"
    "    \"https://localhost:*\",\n"
    "    \"http://127.0.0.1:*\",\n"
    "    \"https://127.0.0.1:*\"\n"
    "  ]\n"
    "}";

const std::vector<std::string> BUILD_BILLING_ORIGINS = {
    "https://*.mirtaven.com",
    "https://mirtaven.com",
    "https://mirtaven-facturacion.vercel.app",
    "https://mirtaven-facturacion.netlify.app",
    "https://mirtaven-facturacion-dev.vercel.app",
    "https://mirtaven-facturacion-dev.netlify.app",
};

Json normalized(const std::string& record_json) { return to_json(normalize(Json::parse(record_json))); }

TEST(Config, DefaultsInOrder) {
  const Json j = to_json(Config{});
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ((std::vector<std::string>{"puerto", "impresora", "modo", "ancho_mm", "puntos", "dither", "umbral",
                                      "lineas_avance", "cortar", "abrir_gaveta", "copias", "margen_izq_puntos",
                                      "origenes_permitidos"}),
            keys);
  Json scalars = j;
  scalars.erase("origenes_permitidos");
  EXPECT_EQ(Json::parse(R"({"puerto": 9876, "impresora": "", "modo": "escpos", "ancho_mm": 80, "puntos": 0,
      "dither": false, "umbral": 160, "lineas_avance": 4, "cortar": true, "abrir_gaveta": false, "copias": 1,
      "margen_izq_puntos": 0})"),
            scalars);
}

TEST(Config, DefaultOriginsAreBillingThenLoopback) {
  std::vector<std::string> expected = billing_origins();
  ASSERT_EQ(6u, expected.size());
  for (const char* o : {"http://localhost:*", "https://localhost:*", "http://127.0.0.1:*", "https://127.0.0.1:*"}) {
    expected.emplace_back(o);
  }
  EXPECT_EQ(expected, default_origins());
  EXPECT_EQ(expected, Config{}.origenes_permitidos);
}

struct NormalizeCase {
  const char* record;
  const char* key;
  const char* expected;  // JSON
};

void check_normalize(const std::vector<NormalizeCase>& cases) {
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(Json::parse(c.expected), normalized(c.record).at(c.key));
  }
}

TEST(Config, NormalizeWholeNumbers) {
  check_normalize({
      {R"({"copias": 25})", "copias", "10"},
      {R"({"copias": 0})", "copias", "1"},
      {R"({"copias": "3"})", "copias", "3"},
      {R"({"copias": " +4 "})", "copias", "4"},
      {R"({"copias": "3.5"})", "copias", "1"},
      {R"({"copias": "1e3"})", "copias", "1"},
      {R"({"copias": ""})", "copias", "1"},
      {R"({"copias": 3.9})", "copias", "3"},
      {R"({"copias": -0.5})", "copias", "1"},
      {R"({"copias": true})", "copias", "1"},
      {R"({"copias": false})", "copias", "1"},
      {R"({"copias": null})", "copias", "1"},
      {R"({"copias": [5]})", "copias", "1"},
      {R"({"copias": {"n": 5}})", "copias", "1"},
      {R"({"copias": "abc"})", "copias", "1"},
      // Numbers beyond the integer type are out of range at their own end.
      {R"({"copias": 1e300})", "copias", "10"},
      {R"({"copias": -1e300})", "copias", "1"},
      {R"({"copias": 18446744073709551615})", "copias", "10"},
      {R"({"copias": 99999999999999999999999})", "copias", "10"},
      {R"({"copias": "99999999999999999999999"})", "copias", "10"},
      {R"({"copias": "-99999999999999999999999"})", "copias", "1"},
      {R"({"puerto": 1e20})", "puerto", "9876"},
      {R"({"puerto": 4294968320})", "puerto", "9876"},  // 2^32 + 1024: no wrapping into range
      {R"({"copias": 4294967299})", "copias", "10"},    // 2^32 + 3
      {R"({"puerto": 1023})", "puerto", "9876"},
      {R"({"puerto": 1024})", "puerto", "1024"},
      {R"({"puerto": 65535})", "puerto", "65535"},
      {R"({"puerto": 65536})", "puerto", "9876"},
      {R"({"puerto": 1023.9})", "puerto", "9876"},  // cut toward zero, not rounded
      {R"({"puerto": "8080"})", "puerto", "8080"},
      {R"({"puerto": -9876})", "puerto", "9876"},
      {R"({"ancho_mm": 60})", "ancho_mm", "80"},
      {R"({"ancho_mm": "58"})", "ancho_mm", "58"},
      {R"({"ancho_mm": 44})", "ancho_mm", "44"},
      {R"({"ancho_mm": 57.9})", "ancho_mm", "57"},
      {R"({"ancho_mm": 4294967340})", "ancho_mm", "80"},  // 2^32 + 44
      {R"({"umbral": 0})", "umbral", "1"},
      {R"({"umbral": 255})", "umbral", "254"},
      {R"({"umbral": "  7 "})", "umbral", "7"},
      {R"({"lineas_avance": -3})", "lineas_avance", "0"},
      {R"({"lineas_avance": 21})", "lineas_avance", "20"},
      {R"({"margen_izq_puntos": 999})", "margen_izq_puntos", "200"},
      {R"({"margen_izq_puntos": -1})", "margen_izq_puntos", "0"},
      {R"({"puntos": 5000})", "puntos", "2048"},
      {R"({"puntos": -5})", "puntos", "0"},
      {R"({"puntos": 500})", "puntos", "500"},
  });
}

TEST(Config, TextColumnsAreOffOrHeldBetween24And64) {
  struct Case {
    const char* value;  // JSON
    int expected;
  };
  // Below 24 is a narrower receipt than any printer's: held at 24, as a count past either end
  // of its range is held there; 0 and below mean the default text size.
  const std::vector<Case> cases = {
      {"0", 0},        {"24", 24},      {"64", 64},           {"48", 48},
      {"1", 24},       {"23", 24},      {"65", 64},           {"1000", 64},
      {"-3", 0},       {R"("42")", 42}, {R"(" 32 ")", 32},    {"47.9", 47},
      {R"("4.5")", 0}, {R"("")", 0},    {"true", 24},         {"false", 0},
      {"null", 0},     {"[48]", 0},     {R"("cuarenta")", 0}, {"1e300", 64},
      {"-1e300", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Config cfg = normalize(Json::parse(std::string(R"({"columnas_texto": )") + c.value + "}"));
    EXPECT_EQ(c.expected, cfg.columnas_texto);
    // Written after the 13 keys and the other later settings, only when not 0.
    const Json j = to_json(cfg);
    EXPECT_EQ(c.expected != 0, j.contains("columnas_texto"));
    if (c.expected != 0) {
      EXPECT_EQ("columnas_texto", (--j.end()).key());
      EXPECT_EQ(c.expected, j["columnas_texto"]);
    }
  }
  EXPECT_TRUE(is_setting_key("columnas_texto"));
  Config both;
  both.permitir_escpos = true;
  both.columnas_texto = 32;
  const Json written = to_json(both);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  ASSERT_EQ(15u, keys.size());
  EXPECT_EQ("permitir_escpos", keys[13]);
  EXPECT_EQ("columnas_texto", keys[14]);
}

// Kept tickets are on unless the settings say otherwise; written only when off, after every
// other setting.
TEST(Config, KeptTicketsAreOnByDefaultAndWrittenLastOnlyWhenOff) {
  EXPECT_TRUE(Config{}.guardar_tickets);
  EXPECT_TRUE(is_setting_key("guardar_tickets"));
  const std::vector<std::pair<const char*, bool>> cases = {
      {"false", false}, {"true", true}, {R"("no")", false}, {R"("sí")", true}, {"0", false}, {"null", false},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    const Config cfg = normalize(Json::parse(std::string(R"({"guardar_tickets": )") + value + "}"));
    EXPECT_EQ(on, cfg.guardar_tickets);
    EXPECT_EQ(!on, to_json(cfg).contains("guardar_tickets"));
  }
  EXPECT_TRUE(normalize(Json::object()).guardar_tickets);
  Config all;
  all.permitir_escpos = true;
  all.columnas_texto = 32;
  all.guardar_tickets = false;
  const Json written = to_json(all);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  ASSERT_EQ(16u, keys.size());
  EXPECT_EQ("columnas_texto", keys[14]);
  EXPECT_EQ("guardar_tickets", keys[15]);
  EXPECT_THAT(config_text(all, false), ::testing::EndsWith("  \"columnas_texto\": 32,\n  \"guardar_tickets\": false\n}"));
}

TEST(Config, NormalizeTexts) {
  check_normalize({
      {R"({"modo": "Driver"})", "modo", R"("escpos")"},
      {R"({"modo": " driver "})", "modo", R"("driver")"},
      {R"({"modo": "escpos"})", "modo", R"("escpos")"},
      {R"({"modo": 1})", "modo", R"("escpos")"},
      {R"({"modo": null})", "modo", R"("escpos")"},
      {R"({"impresora": null})", "impresora", R"("")"},
      {R"({"impresora": "  POS-80  "})", "impresora", R"("POS-80")"},
      {R"({"impresora": "\u3000Caja\u00a0"})", "impresora", R"("Caja")"},
      {R"({"impresora": "Ñandú 80"})", "impresora", R"("Ñandú 80")"},
      {R"({"impresora": false})", "impresora", R"("")"},
      {R"({"impresora": 0})", "impresora", R"("")"},
      {R"({"impresora": 0.0})", "impresora", R"("")"},
      {R"({"impresora": []})", "impresora", R"("")"},
      {R"({"impresora": {}})", "impresora", R"("")"},
      {R"({"impresora": true})", "impresora", R"("true")"},
      {R"({"impresora": 42})", "impresora", R"("42")"},
      {R"({"impresora": -7})", "impresora", R"("-7")"},
      {R"({"impresora": 3.5})", "impresora", R"("3.5")"},
      {R"({"impresora": ["a", 1]})", "impresora", R"("[\"a\", 1]")"},
      {R"({"impresora": {"k": "v"}})", "impresora", R"("{\"k\": \"v\"}")"},
  });
}

TEST(Config, NormalizeYesNo) {
  check_normalize({
      {R"({"dither": "Sí"})", "dither", "true"},
      {R"({"dither": " SI "})", "dither", "true"},
      {R"({"dither": "si"})", "dither", "true"},
      {R"({"dither": "TRUE"})", "dither", "true"},
      {R"({"dither": "yes"})", "dither", "true"},
      {R"({"dither": "On"})", "dither", "true"},
      {R"({"dither": "1"})", "dither", "true"},
      {R"({"dither": "no"})", "dither", "false"},
      {R"({"dither": "false"})", "dither", "false"},
      {R"({"dither": "0"})", "dither", "false"},
      {R"({"dither": "2"})", "dither", "false"},
      {R"({"dither": "y"})", "dither", "false"},
      {R"({"dither": ""})", "dither", "false"},
      {R"({"dither": 2})", "dither", "true"},
      {R"({"dither": 0.1})", "dither", "true"},
      {R"({"dither": 0})", "dither", "false"},
      {R"({"dither": 0.0})", "dither", "false"},
      {R"({"dither": [0]})", "dither", "true"},
      {R"({"dither": []})", "dither", "false"},
      {R"({"dither": {"a": 1}})", "dither", "true"},
      {R"({"dither": {}})", "dither", "false"},
      {R"({"dither": null})", "dither", "false"},
      {R"({"dither": true})", "dither", "true"},
      // A present null is converted (false); only a missing key keeps the default (true).
      {R"({"cortar": null})", "cortar", "false"},
      {R"({})", "cortar", "true"},
      {R"({"abrir_gaveta": "sí"})", "abrir_gaveta", "true"},
  });
}

TEST(Config, NormalizeOriginList) {
  const Json defaults = Json(default_origins());
  struct Case {
    const char* record;
    Json expected;
  };
  const Case cases[] = {
      {R"({"origenes_permitidos": " HTTP://LOCALHOST:3000/ ,http://127.0.0.1:*"})",
       Json{"http://localhost:3000", "http://127.0.0.1:*"}},
      {R"({"origenes_permitidos": "https://a.test\r\nhttps://b.test//\n\n , "})", Json{"https://a.test", "https://b.test"}},
      {R"({"origenes_permitidos": ["/"]})", Json{""}},
      {R"({"origenes_permitidos": [" HTTPS://ÑANDÚ.TEST/ ", "", "   ", "x", "x"]})", Json{"https://ñandú.test", "x", "x"}},
      {R"({"origenes_permitidos": ["a,b"]})", Json{"a,b"}},  // entries of an array are not split
      // Blanks before trailing slashes go with them: the entry reads back as itself from config.json.
      {R"({"origenes_permitidos": "LOCALHOST:1500 /, https://c.test \t/ / "})", Json{"localhost:1500", "https://c.test"}},
      {R"({"origenes_permitidos": [1, true, false, null, 2.5]})", Json{"1", "true", "false", "2.5"}},
      {R"({"origenes_permitidos": []})", Json::array()},
      {R"({"origenes_permitidos": ""})", Json::array()},
      {R"({"origenes_permitidos": null})", defaults},
      {R"({"origenes_permitidos": 5})", defaults},
      {R"({"origenes_permitidos": true})", defaults},
      {R"({"origenes_permitidos": {"a": "b"}})", defaults},
      {R"({})", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.expected, normalized(c.record).at("origenes_permitidos"));
  }
  EXPECT_EQ(std::nullopt, _to_str_list(Json(3)));
  EXPECT_EQ(std::nullopt, _to_str_list(Json(nullptr)));
}

TEST(Config, NormalizeKeepsKeysApartAndDropsOthers) {
  const Json j = normalized(R"({"copias": "abc", "umbral": 999, "modo": "driver", "extra": 1, "impresora": 5})");
  EXPECT_EQ(13u, j.size());
  EXPECT_FALSE(j.contains("extra"));
  EXPECT_EQ(1, j.at("copias"));
  EXPECT_EQ(254, j.at("umbral"));
  EXPECT_EQ("driver", j.at("modo"));
  EXPECT_EQ("5", j.at("impresora"));
  EXPECT_EQ(9876, j.at("puerto"));
  EXPECT_EQ(true, j.at("cortar"));
}

TEST(Config, NormalizeOfNonObjectGivesDefaults) {
  for (const char* record : {"[]", "42", "null", "\"copias\"", "[{\"copias\": 3}]"}) {
    SCOPED_TRACE(record);
    EXPECT_EQ(to_json(Config{}), normalized(record));
  }
}

TEST(Config, AnchoPuntos) {
  struct Case {
    int ancho_mm;
    int puntos;
    int dots;
  };
  const Case cases[] = {{58, 0, 384}, {58, 500, 500}, {44, 0, 288}, {57, 0, 384}, {76, 0, 512}, {80, 0, 576}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ancho_mm) + " mm, " + std::to_string(c.puntos));
    Config cfg;
    cfg.ancho_mm = c.ancho_mm;
    cfg.puntos = c.puntos;
    EXPECT_EQ(c.dots, ancho_puntos(cfg));
  }
  EXPECT_EQ(std::nullopt, dots_for_width(60));
}

TEST(Config, DataDirForEachSystem) {
  struct Case {
    const char* name;
    Os os;
    EnvVars env;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"linux home", Os::linux, {}, "/home/ana", "/home/ana/.config/MirtavenPrintAgent"},
      {"linux xdg", Os::linux, {{"XDG_CONFIG_HOME", "/xdg/conf"}}, "/home/ana", "/xdg/conf/MirtavenPrintAgent"},
      {"linux xdg relative", Os::linux, {{"XDG_CONFIG_HOME", "conf"}}, "/home/ana", "/home/ana/.config/MirtavenPrintAgent"},
      {"linux xdg empty", Os::linux, {{"XDG_CONFIG_HOME", ""}}, "/home/ana", "/home/ana/.config/MirtavenPrintAgent"},
      {"linux own dir", Os::linux, {{"MIRTAVEN_PRINT_AGENT_DIR", "/srv/agente"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/home/ana",
       "/srv/agente"},
      {"linux own dir empty", Os::linux, {{"MIRTAVEN_PRINT_AGENT_DIR", ""}}, "/home/ana",
       "/home/ana/.config/MirtavenPrintAgent"},
      {"macos", Os::macos, {{"XDG_CONFIG_HOME", "/xdg"}, {"APPDATA", "/appdata"}}, "/Users/ana",
       "/Users/ana/Library/Application Support/MirtavenPrintAgent"},
      {"macos own dir", Os::macos, {{"MIRTAVEN_PRINT_AGENT_DIR", "/Volumes/x"}}, "/Users/ana", "/Volumes/x"},
      {"windows appdata", Os::windows, {{"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"}, {"XDG_CONFIG_HOME", "/xdg"}},
       "C:\\Users\\ana", "C:\\Users\\ana\\AppData\\Roaming\\MirtavenPrintAgent"},
      {"windows appdata trailing", Os::windows, {{"APPDATA", "D:\\datos\\"}}, "C:\\Users\\ana",
       "D:\\datos\\MirtavenPrintAgent"},
      {"windows no appdata", Os::windows, {}, "C:\\Users\\ana", "C:\\Users\\ana\\MirtavenPrintAgent"},
      {"windows empty appdata", Os::windows, {{"APPDATA", ""}}, "C:\\Users\\ana", "MirtavenPrintAgent"},
      {"windows own dir", Os::windows, {{"MIRTAVEN_PRINT_AGENT_DIR", "/srv/agente"}, {"APPDATA", "C:\\x"}},
       "C:\\Users\\ana", "/srv/agente"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, data_dir_for(c.os, c.env, c.home));
  }
}

// Runs each test in a fresh temporary folder with MIRTAVEN_PRINT_AGENT_DIR pointing below it, and
// puts the variable and the working directory back afterwards.
class ConfigFiles : public testing::Test {
 protected:
  // The working directory goes back before the folder (and the variable) go with the members.
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path config_file() const { return dir_ / "config.json"; }

  // load() with stderr captured, where the log's records land.
  LoadedConfig load_reported(std::string& log) {
    testing::internal::CaptureStderr();
    LoadedConfig loaded;
    try {
      loaded = load();
    } catch (...) {
      log = testing::internal::GetCapturedStderr();
      throw;
    }
    log = testing::internal::GetCapturedStderr();
    return loaded;
  }
  Config load_logged(std::string& log) { return load_reported(log).cfg; }

  // save() with stderr captured.
  Config save_logged(const Json& record, std::string& log) {
    testing::internal::CaptureStderr();
    Config cfg;
    try {
      cfg = save(record);
    } catch (...) {
      log = testing::internal::GetCapturedStderr();
      throw;
    }
    log = testing::internal::GetCapturedStderr();
    return cfg;
  }

  fs::path damaged_copy() const { return dir_ / "config.json.dañado"; }

  TempDir tmp_{"config_test_"};
  fs::path root_ = tmp_.path;
  fs::path dir_ = root_ / "uno" / "dos" / "datos";
  ScopedEnv data_env_{"MIRTAVEN_PRINT_AGENT_DIR", dir_.string()};
  fs::path old_cwd_ = fs::current_path();
};

TEST_F(ConfigFiles, FirstLoadCreatesFolderAndWritesDefaults) {
  if (billing_origins() != BUILD_BILLING_ORIGINS) GTEST_SKIP() << "built with other billing origins";
  ASSERT_FALSE(fs::exists(root_ / "uno"));
  std::string log;
  const Config cfg = load_logged(log);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(DEFAULT_CONFIG_TEXT, read_file(config_file()));
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  EXPECT_EQ(to_json(Config{}), to_json(cfg));
  EXPECT_THAT(log, Not(HasSubstr("No se pudo leer")));
}

TEST_F(ConfigFiles, ConfigTextLayout) {
  if (billing_origins() != BUILD_BILLING_ORIGINS) GTEST_SKIP() << "built with other billing origins";
  EXPECT_EQ(DEFAULT_CONFIG_TEXT, config_text(Config{}, false));

  std::string crlf;
  for (const char* p = DEFAULT_CONFIG_TEXT; *p != '\0'; ++p) crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
  EXPECT_EQ(crlf, config_text(Config{}, true));

  Config cfg;
  cfg.impresora = "Caja \"Ñandú\" \\ 1";
  cfg.modo = "driver";
  cfg.dither = true;
  cfg.origenes_permitidos = {};
  EXPECT_EQ(
      "{\n"
      "  \"puerto\": 9876,\n"
      "  \"impresora\": \"Caja \\\"Ñandú\\\" \\\\ 1\",\n"
      "  \"modo\": \"driver\",\n"
      "  \"ancho_mm\": 80,\n"
      "  \"puntos\": 0,\n"
      "  \"dither\": true,\n"
      "  \"umbral\": 160,\n"
      "  \"lineas_avance\": 4,\n"
      "  \"cortar\": true,\n"
      "  \"abrir_gaveta\": false,\n"
      "  \"copias\": 1,\n"
      "  \"margen_izq_puntos\": 0,\n"
      "  \"origenes_permitidos\": []\n"
      "}",
      config_text(cfg, false));
  cfg.origenes_permitidos = {"https://ñandú.test"};
  EXPECT_THAT(config_text(cfg, true),
              HasSubstr("  \"origenes_permitidos\": [\r\n    \"https://ñandú.test\"\r\n  ]\r\n}"));
}

TEST_F(ConfigFiles, DataDirCreatesParentsAndNamesFiles) {
  EXPECT_EQ(dir_.string(), data_dir());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ((dir_ / "config.json").string(), config_path());
  EXPECT_EQ((dir_ / "agent.log").string(), log_path());
  fs::remove_all(root_ / "uno");
  EXPECT_EQ((dir_ / "agent.log").string(), log_path());  // created again on every call
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(ConfigFiles, RelativeOwnDirIsTakenFromWorkingDirectory) {
  fs::current_path(root_);
  ::setenv("MIRTAVEN_PRINT_AGENT_DIR", "rel/datos", 1);
  const std::string expected = (root_ / "rel" / "datos").string();
  EXPECT_EQ(expected, data_dir_for(Os::linux, current_env(), "/home/ana"));
  EXPECT_EQ(expected, data_dir());
  EXPECT_TRUE(fs::is_directory(root_ / "rel" / "datos"));
  ::setenv("MIRTAVEN_PRINT_AGENT_DIR", "./rel/../otra", 1);
  EXPECT_EQ((root_ / "otra").string(), data_dir());
}

TEST_F(ConfigFiles, LoadLaysKnownMembersOverDefaultsWithoutWriting) {
  fs::create_directories(dir_);
  const std::string text = R"({"copias": "3", "modo": "driver", "otra": 1, "puerto": 70000})";
  write_file(config_file(), text);
  std::string log;
  const Json j = to_json(load_logged(log));
  EXPECT_EQ(3, j.at("copias"));
  EXPECT_EQ("driver", j.at("modo"));
  EXPECT_EQ(9876, j.at("puerto"));
  EXPECT_EQ(80, j.at("ancho_mm"));
  EXPECT_EQ(Json(default_origins()), j.at("origenes_permitidos"));
  EXPECT_EQ(text, read_file(config_file()));  // never rewritten by load
  EXPECT_THAT(log, Not(HasSubstr("No se pudo leer")));
}

TEST_F(ConfigFiles, LoadOfBrokenOrForeignFileGivesDefaults) {
  struct Case {
    const char* name;
    std::string bytes;
    bool warned;
    const char* reason;  // the reader's description
  };
  const Case cases[] = {
      {"array", "[]", false, ""},
      {"number", "42", false, ""},
      {"null", "null", false, ""},
      {"text", "\"copias\"", false, ""},
      {"syntax error", "{\"copias\": 3,}", true,
       "JSON inválido: línea 1, columna 14: carácter inesperado '}'; se esperaba el nombre de un campo entre comillas"},
      {"cut short", "{\n  \"copias\": 3\n", true, "JSON inválido: línea 3, columna 1: fin inesperado; se esperaba ',' o '}'"},
      {"empty", "", true, "JSON inválido: línea 1, columna 1: fin inesperado; se esperaba un valor"},
      {"byte-order mark", "\xef\xbb\xbf{\"copias\": 3}", true,
       "JSON inválido: línea 1, columna 1: el archivo empieza con una marca de orden de bytes (BOM) UTF-8"},
      {"invalid UTF-8", "{\"impresora\": \"caja\xff\"}", true, "JSON inválido: línea 1, columna 20: UTF-8 no válido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    write_file(config_file(), c.bytes);
    std::string log;
    const Config cfg = load_logged(log);
    EXPECT_EQ(to_json(Config{}), to_json(cfg));
    EXPECT_EQ(c.bytes, read_file(config_file()));
    if (c.warned) {
      EXPECT_THAT(log, HasSubstr("WARNING agent.config"));
      EXPECT_THAT(log, HasSubstr("No se pudo leer " + config_file().string() + " (" + c.reason +
                                 "); se usan valores por defecto"));
    } else {
      EXPECT_EQ("", log);
    }
  }
}

TEST_F(ConfigFiles, ABrokenFileIsKeptBesideItselfAtStartAndLeftAsItWas) {
  fs::create_directories(dir_);
  write_file(damaged_copy(), "una copia de antes");
  // One comma removed by hand.
  const std::string broken = "{\n  \"impresora\": \"Caja 1\"\n  \"copias\": 2\n}";
  write_file(config_file(), broken);
  std::string log;
  const LoadedConfig loaded = load_reported(log);
  EXPECT_EQ(to_json(Config{}), to_json(loaded.cfg));
  ASSERT_TRUE(loaded.damaged);
  EXPECT_EQ(damaged_copy().string(), loaded.damaged->copia);
  EXPECT_EQ(broken, read_file(damaged_copy()));  // the older copy is replaced
  EXPECT_EQ(broken, read_file(config_file()));
  EXPECT_FALSE(fs::exists(dir_ / "config.json.dañado.tmp"));
  EXPECT_THAT(log, HasSubstr("WARNING agent.config: No se pudo leer " + config_file().string() +
                             " (JSON inválido: línea 3, columna 3: texto inesperado; se esperaba ',' o '}'); "
                             "se usan valores por defecto\n"));
  EXPECT_THAT(log, HasSubstr("WARNING agent.config: Se guardó una copia de la configuración dañada en " +
                             damaged_copy().string() + "\n"));

  // A file that reads well is no damage: no copy is made, and an old one stays as it was.
  write_file(config_file(), "{\"copias\": 2}");
  write_file(damaged_copy(), "una copia de antes");
  const LoadedConfig good = load_reported(log);
  EXPECT_FALSE(good.damaged);
  EXPECT_EQ("una copia de antes", read_file(damaged_copy()));
  EXPECT_THAT(log, Not(HasSubstr("copia")));
  // Nor is valid JSON that is not an object.
  write_file(config_file(), "[]");
  EXPECT_FALSE(load_reported(log).damaged);
}

TEST_F(ConfigFiles, AFileThatCantBeReadIsDamagedWithoutACopy) {
  fs::create_directories(config_file() / "dentro");  // a folder where the file should be
  std::string log;
  const LoadedConfig loaded = load_reported(log);
  ASSERT_TRUE(loaded.damaged);
  EXPECT_FALSE(loaded.damaged->copia);
  EXPECT_FALSE(fs::exists(damaged_copy()));
  const std::string refusal = "No se pudo guardar una copia de " + config_file().string() + " en " +
                              damaged_copy().string() + " ([Errno 21] Is a directory";
  EXPECT_THAT(log, HasSubstr("WARNING agent.config: " + refusal));
  EXPECT_THAT([] { keep_damaged_copy(); }, ThrowsMessage<std::runtime_error>(HasSubstr(refusal)));
}

TEST(Config, NormalizationChangesSayWhatBecameWhat) {
  struct Case {
    const char* record;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The settings' own order, whatever the record's.
      {R"({"umbral": "alto", "copias": 50, "ancho_mm": 99})",
       {"ancho_mm: 99 → 80", "umbral: \"alto\" → 160", "copias: 50 → 10"}},
      {R"({"puerto": 80, "puntos": -3, "lineas_avance": 3.9})", {"puerto: 80 → 9876", "puntos: -3 → 0", "lineas_avance: 3.9 → 3"}},
      {R"({"modo": " Driver "})", {"modo: \" Driver \" → \"escpos\""}},
      {R"({"impresora": "  POS-80  ", "dither": "sí", "cortar": null})",
       {"impresora: \"  POS-80  \" → \"POS-80\"", "dither: \"sí\" → true", "cortar: null → false"}},
      {R"({"copias": "25", "margen_izq_puntos": [1]})", {"copias: \"25\" → 10", "margen_izq_puntos: [1] → 0"}},
      {R"({"origenes_permitidos": "HTTP://A.EXAMPLE/, https://b.example"})",
       {"origenes_permitidos: \"HTTP://A.EXAMPLE/, https://b.example\" → [\"http://a.example\", \"https://b.example\"]"}},
      // Unchanged values: numbers as texts (as the page sends them), a whole real, normalised texts.
      {R"({"copias": "3", "puerto": " 8080 ", "ancho_mm": 58.0, "modo": "driver", "dither": true,
          "origenes_permitidos": ["https://a.example"], "otra": 5})",
       {}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const Json record = Json::parse(c.record);
    EXPECT_EQ(c.lines, normalization_changes(record, normalize(record)));
  }
}

TEST_F(ConfigFiles, WhatNormalisationChangedIsLoggedAtStartAndOnEverySave) {
  fs::create_directories(dir_);
  write_file(config_file(), R"({"ancho_mm": 99, "copias": 50, "umbral": "alto", "modo": "driver"})");
  std::string log;
  load_logged(log);
  EXPECT_THAT(log, HasSubstr("INFO    agent.config: ancho_mm: 99 → 80\n"));
  EXPECT_THAT(log, HasSubstr("INFO    agent.config: umbral: \"alto\" → 160\n"));
  EXPECT_THAT(log, HasSubstr("INFO    agent.config: copias: 50 → 10\n"));
  EXPECT_THAT(log, Not(HasSubstr("modo")));

  save_logged(Json::parse(R"({"copias": "25", "puntos": 5000, "modo": "driver"})"), log);
  EXPECT_THAT(log, HasSubstr("INFO    agent.config: copias: \"25\" → 10\n"));
  EXPECT_THAT(log, HasSubstr("INFO    agent.config: puntos: 5000 → 2048\n"));
  EXPECT_THAT(log, Not(HasSubstr("modo")));
  save_logged(to_json(Config{}), log);
  EXPECT_EQ("", log);
}

TEST_F(ConfigFiles, LoadOfUnreadableFileWarns) {
  fs::create_directories(config_file() / "dentro");  // a folder where the file should be
  std::string log;
  const Config cfg = load_logged(log);
  EXPECT_EQ(to_json(Config{}), to_json(cfg));
  EXPECT_THAT(log, HasSubstr("No se pudo leer " + config_file().string() + " ([Errno 21] Is a directory"));
  EXPECT_TRUE(fs::is_directory(config_file() / "dentro"));
}

TEST_F(ConfigFiles, SaveNormalisesWritesAndReplaces) {
  save(Json::object());
  const Config cfg = save(Json::parse(R"({"copias": "7", "impresora": "  Caja  ", "dither": "sí", "nada": 1})"));
  EXPECT_EQ(7, cfg.copias);
  EXPECT_EQ("Caja", cfg.impresora);
  EXPECT_TRUE(cfg.dither);
  const std::string text = read_file(config_file());
  EXPECT_EQ(config_text(cfg, false), text);
  EXPECT_THAT(text, Not(HasSubstr("nada")));
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  std::string log;
  EXPECT_EQ(to_json(cfg), to_json(load_logged(log)));
}

TEST_F(ConfigFiles, FailedSaveThrowsAndKeepsOldFile) {
  save(Json::parse(R"({"copias": 2})"));
  const std::string before = read_file(config_file());
  fs::create_directories(dir_ / "config.json.tmp" / "bloqueo");  // tests run as root: a folder is in the way
  try {
    save(Json::parse(R"({"copias": 5})"));
    ADD_FAILURE() << "save did not throw";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("config.json.tmp"));
    EXPECT_THAT(e.what(), HasSubstr("[Errno 21]"));
  }
  EXPECT_EQ(before, read_file(config_file()));

  // Once the obstacle is gone, the next save goes through.
  fs::remove_all(dir_ / "config.json.tmp");
  EXPECT_EQ(5, save(Json::parse(R"({"copias": 5})")).copias);
  EXPECT_EQ(5, Json::parse(read_file(config_file())).at("copias"));
}

TEST_F(ConfigFiles, FailedReplaceKeepsOldFile) {
  fs::create_directories(config_file() / "dentro");  // rename can't replace a non-empty folder
  EXPECT_THROW(save(Json::object()), std::exception);
  EXPECT_TRUE(fs::is_directory(config_file() / "dentro"));
}

TEST_F(ConfigFiles, ConcurrentSavesNeverInterleave) {
  save(Json::object());
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      try {
        for (int i = 0; i < 40; ++i) {
          Json record = {{"copias", 1 + t}, {"impresora", std::string(200 * (t + 1), static_cast<char>('a' + t))}};
          save(record);
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ("", f);
  const Json j = Json::parse(read_file(config_file()));
  const int t = j.at("copias").get<int>() - 1;
  ASSERT_GE(t, 0);
  ASSERT_LT(t, 8);
  EXPECT_EQ(std::string(200 * (t + 1), static_cast<char>('a' + t)), j.at("impresora"));
}

TEST(Config, OriginAllowedWildcardRules) {
  const std::vector<std::string> defaults = default_origins();
  struct Case {
    std::vector<std::string> patterns;
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<std::string> sub = {"https://*.example.com"};
  const std::vector<std::string> local = {"http://localhost:*"};
  const Case cases[] = {
      {sub, "https://sub.example.com", true},
      {sub, "https://a.b.c.example.com", true},
      {sub, "https://example.com", false},
      {sub, "https://sub.example.com:8443", false},
      {sub, "https://sub.example.com.evil.test", false},
      {sub, "https://evilexample.com", false},
      {sub, "http://sub.example.com", false},
      {sub, " HTTPS://SUB.EXAMPLE.COM/ ", true},
      {sub, "https://sub.example.com//", true},
      {sub, "https://ÑANDÚ.example.com", true},
      {local, "http://localhost:3000", true},
      {local, "http://localhost:1", true},
      {local, "http://localhost", false},
      {local, "https://localhost:3000", false},
      {local, "http://localhost.evil.test:80", false},
      {defaults, "https://localhost:9876", true},
      {defaults, "http://127.0.0.1:5173", true},
      {defaults, "http://localhost", false},
      {defaults, "http://[::1]:9876", false},
      {defaults, "null", false},
      {defaults, "/", false},
      {defaults, "", false},
      {defaults, std::nullopt, false},
      {{"null"}, "null", true},
      {{"*"}, "null", true},
      {{"*"}, "/", true},
      {{"*"}, "", false},
      {{"*"}, std::nullopt, false},
      {{}, "http://localhost:9876", false},
      {{""}, "/", false},  // an entry that was only "/" admits nothing
      {{"http://a.test", "http://b.test"}, "http://b.test", true},
      // "?" is one character, a code point rather than a byte.
      {{"http://?.test"}, "http://x.test", true},
      {{"http://?.test"}, "http://ñ.test", true},
      {{"http://?.test"}, "http://xy.test", false},
      {{"http://?.test"}, "http://.test", false},
      // Bracket sets.
      {{"http://[a-c]x.test"}, "http://bx.test", true},
      {{"http://[a-c]x.test"}, "http://dx.test", false},
      {{"http://[!a-c].test"}, "http://d.test", true},
      {{"http://[!a-c].test"}, "http://a.test", false},
      {{"http://[]x].test"}, "http://].test", true},
      {{"http://[]x].test"}, "http://x.test", true},
      {{"http://[]x].test"}, "http://y.test", false},
      {{"http://[!]].test"}, "http://a.test", true},
      {{"http://[!]].test"}, "http://].test", false},
      {{"http://[-a].test"}, "http://-.test", true},
      {{"http://[a-].test"}, "http://-.test", true},
      {{"http://[z-a].test"}, "http://z.test", false},
      {{"http://[z-a].test"}, "http://-.test", false},
      {{"http://[!z-a].test"}, "http://q.test", true},
      {{"http://[0-9][0-9].test"}, "http://42.test", true},
      {{"http://[ab.test"}, "http://[ab.test", true},  // never closed: literal
      {{"http://[ab.test"}, "http://a.test", false},
      // Backslash is an ordinary character.
      {{"http://a\\*b"}, "http://a\\xyzb", true},
      {{"http://a\\*b"}, "http://a*b", false},
      {{"http://a\\?"}, "http://a?", false},
      // Patterns are compared as they stand: upper case never matches a lower-cased origin.
      {{"HTTP://LOCALHOST:*"}, "http://localhost:3000", false},
      {{"http://*"}, "http://anything.at/all:1", true},
      {{"**.test"}, "http://x.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns) + " " + c.origin.value_or("<none>"));
    const std::optional<std::string_view> origin =
        c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    EXPECT_EQ(c.allowed, origin_allowed(origin, c.patterns));
  }
}

TEST(Config, DefaultListAdmitsBillingOrigins) {
  if (billing_origins() != BUILD_BILLING_ORIGINS) GTEST_SKIP() << "built with other billing origins";
  const std::vector<std::string> defaults = default_origins();
  for (const char* origin : {"https://mirtaven.com", "https://app.mirtaven.com", "https://a.b.mirtaven.com",
                             "https://mirtaven-facturacion.vercel.app", "https://mirtaven-facturacion-dev.netlify.app"}) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(origin_allowed(std::string_view(origin), defaults));
  }
  for (const char* origin : {"https://mirtaven.com:8443", "https://evilmirtaven.com", "http://mirtaven.com",
                             "https://app.mirtaven.com.evil.test", "https://otra.vercel.app"}) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(origin_allowed(std::string_view(origin), defaults));
  }
}

}  // namespace
}  // namespace agent
