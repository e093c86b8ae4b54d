#include "agent/jobs/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace test;

JobResult printed(int n) {
  JobResult r;
  r.impresora = "POS-80";
  r.canal = "CUPS 'POS-80' (raw)";
  r.modo = "escpos";
  r.tipo = "pdf";
  r.paginas = n;
  r.copias = 1;
  r.fecha = "2026-12-25T10:00:00";
  return r;
}

// A printed job's entry as the history writes it without an id: its JobResult, then its number.
Json numbered(const JobResult& r, long long n) {
  Json entry = to_json(r);
  entry["n"] = n;
  return entry;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  const std::string text = read_file(file);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(JobHistory, KeepsTheLastFiftyNewestFirstAndOneLineEachInTheFile) {
  TempDir tmp;
  const fs::path file = tmp.path / "jobs.jsonl";
  {
    JobHistory history(file.string());
    for (int i = 1; i <= 60; ++i) history.add_printed(printed(i));
    history.add_failed("image", 400, "No se pudo abrir la imagen: formato de imagen no reconocido");
    history.add_failed("", 403, "Origen no autorizado: https://otra.example");
    const Json list = history.newest_first();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list[0], Json({{"ok", false}, {"fecha", list[0]["fecha"]}, {"tipo", nullptr}, {"status", 403},
                              {"error", "Origen no autorizado: https://otra.example"}, {"n", 62}}));
    EXPECT_THAT(list[0]["fecha"].get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(list[1]["tipo"], "image");
    EXPECT_EQ(list[1]["status"], 400);
    EXPECT_EQ(list[2], numbered(printed(60), 60));
    EXPECT_EQ(list[49], numbered(printed(13), 13));
  }
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 62u);
  EXPECT_EQ(Json::parse(lines[0]), numbered(printed(1), 1));
  // A new start reads the newest fifty back.
  JobHistory again(file.string());
  const Json list = again.newest_first();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["status"], 403);
  EXPECT_EQ(list[49], numbered(printed(13), 13));
}

TEST(JobHistory, EntriesCarryTheRequestsIdLastAndTheNewestPrintedIsKnown) {
  TempDir tmp;
  const fs::path file = tmp.path / "jobs.jsonl";
  {
    JobHistory history(file.string());
    EXPECT_EQ(history.newest_printed(), nullptr);
    history.add_failed("pdf", 502, "No se pudo conectar con 10.0.0.5:9100", std::string("A-1"));
    EXPECT_EQ(history.newest_printed(), nullptr);
    history.add_printed(printed(1), std::string("A-1"));
    history.add_printed(printed(2));
    history.add_printed(printed(3), std::string("A-3"));
    history.add_failed("", 400, "El campo 'tipo' debe ser texto", std::string("A-4"));
    history.add_failed("text", 403, "Origen no autorizado: https://otra.example");
    Json with_id = to_json(printed(3));
    with_id["id"] = "A-3";
    with_id["n"] = 4;
    EXPECT_EQ(dump_spaced(history.newest_printed()), dump_spaced(with_id));
    const Json list = history.newest_first();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_FALSE(list[0].contains("id"));
    EXPECT_EQ(dump_spaced(list[1]), dump_spaced(Json({{"ok", false}, {"fecha", list[1]["fecha"]}, {"tipo", nullptr},
                                                      {"status", 400}, {"error", "El campo 'tipo' debe ser texto"},
                                                      {"id", "A-4"}, {"n", 5}})));
    EXPECT_EQ(dump_spaced(list[2]), dump_spaced(with_id));
    EXPECT_EQ(list[3], numbered(printed(2), 3));
    EXPECT_EQ(list[5]["id"], "A-1");
    EXPECT_EQ(printed_entry(printed(2), std::nullopt), to_json(printed(2)));
  }
  // Read back from the file, in the same order and with the same members.
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[3], testing::EndsWith(R"(,"id":"A-3","n":4})"));
  JobHistory again(file.string());
  EXPECT_EQ(again.newest_printed()["id"], "A-3");
  EXPECT_EQ(again.newest_printed()["paginas"], 3);
}

TEST(JobHistory, ADamagedFileIsAWarningAndAFreshStart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"ok\": true}\n{\"ok\": tru\n"},
      {"not an object", "[1, 2]\n"},
      {"binary", std::string("\x00\xff\x10", 3)},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path file = tmp.path / "jobs.jsonl";
    write_file(file, content);
    testing::internal::CaptureStderr();
    JobHistory history(file.string());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("WARNING agent.jobs: No se pudo leer el historial de trabajos " + file.string()));
    EXPECT_THAT(log, HasSubstr("se empieza uno nuevo"));
    EXPECT_EQ(history.newest_first(), Json::array());
    // The damaged file is kept aside, and the next job starts a good one.
    EXPECT_EQ(read_file(file.string() + ".1"), content);
    history.add_printed(printed(1));
    EXPECT_EQ(lines_of(file), std::vector<std::string>{numbered(printed(1), 1).dump()});
  }
}

TEST(JobHistory, TheFileIsRotatedAtOneMegabyteAndAFailedWriteNeverStopsAJob) {
  TempDir tmp;
  const fs::path file = tmp.path / "jobs.jsonl";
  JobHistory history(file.string());
  const std::string long_error(10000, 'e');
  for (int i = 0; i < 120; ++i) history.add_failed("pdf", 502, long_error);
  ASSERT_TRUE(fs::exists(file.string() + ".1"));
  EXPECT_LT(fs::file_size(file), HISTORY_FILE_BYTES);
  EXPECT_LT(fs::file_size(file.string() + ".1"), HISTORY_FILE_BYTES);
  EXPECT_EQ(lines_of(file).size() + lines_of(file.string() + ".1").size(), 120u);

  // The data folder gone and a file in its place: one warning, the history kept in memory.
  TempDir other;
  const fs::path blocked = other.path / "datos";
  write_file(blocked, "no soy una carpeta");
  JobHistory unwritable((blocked / "jobs.jsonl").string());
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(unwritable.add_printed(printed(1)));
  EXPECT_NO_THROW(unwritable.add_printed(printed(2)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("WARNING agent.jobs: No se pudo escribir el historial de trabajos"));
  EXPECT_EQ(log.find("No se pudo escribir", log.find("No se pudo escribir") + 1), std::string::npos);
  EXPECT_EQ(unwritable.newest_first().size(), 2u);
}

}  // namespace
}  // namespace agent
