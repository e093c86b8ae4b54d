// The log file as the agent writes it: the layout of a line, the level names, the rotation before
// two mebibytes, and a log that can't be written.
#include "agent/os/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace test;

// The log file as the agent writes it: layout, level names and rotation.
class LogFile : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path file = tmp.path / "agent.log";
  int saved_stderr = -1;
  // The stderr copy of megabytes of records would only flood the test output.
  void SetUp() override {
    saved_stderr = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  void TearDown() override {
    setup_logging(false, (tmp.path / "after.log").string());
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
  }
};

TEST_F(LogFile, LinesHaveTimeLevelPaddedLoggerAndMessage) {
  setup_logging(false, file.string());
  log_debug("agent.t", "oculto");
  log_info("agent.t", "uno");
  log_warning("agent.config", "dos");
  log_error("agent.main", "tres ñ");
  flush_log();
  std::string text = read_file(file);
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG  |INFO   |WARNING|ERROR  ) [a-z.]+: .*$)");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(3u, lines.size()) << text;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_THAT(lines[0], HasSubstr(" INFO    agent.t: uno"));
  EXPECT_THAT(lines[1], HasSubstr(" WARNING agent.config: dos"));
  EXPECT_THAT(lines[2], HasSubstr(" ERROR   agent.main: tres ñ"));

  setup_logging(true, file.string());
  log_debug("agent.t", "visible");
  flush_log();
  EXPECT_THAT(read_file(file), HasSubstr(" DEBUG   agent.t: visible\n"));
}

TEST_F(LogFile, RotatesBeforeTheRecordThatWouldReachTwoMebibytes) {
  constexpr std::size_t LIMIT = 2097152;
  constexpr std::size_t PREFIX = 23 + 1 + 7 + 1 + 7 + 2;  // time, level, "agent.t: "
  setup_logging(false, file.string());
  const std::size_t z_line = PREFIX + 2;  // "z" and its line end
  // Fill the file so that one more "z" line brings it to exactly 2097152 bytes.
  const std::string chunk(1000 - PREFIX - 1, 'x');
  std::size_t size = 0;
  while (size + 2000 <= LIMIT - z_line) {
    log_info("agent.t", chunk);
    size += 1000;
  }
  log_info("agent.t", std::string(LIMIT - z_line - size - PREFIX - 1, 'y'));
  flush_log();
  ASSERT_EQ(LIMIT - z_line, fs::file_size(file));
  EXPECT_FALSE(fs::exists(tmp.path / "agent.log.1"));
  log_info("agent.t", "z");
  flush_log();
  EXPECT_EQ(LIMIT - z_line, fs::file_size(tmp.path / "agent.log.1"));
  EXPECT_EQ(z_line, fs::file_size(file));

  // After many rotations exactly three old files remain.
  const std::string big(500000, 'b');
  for (int i = 0; i < 40; ++i) log_info("agent.t", big);
  flush_log();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}), names);
  for (const auto& n : names) EXPECT_LT(fs::file_size(tmp.path / n), LIMIT);
}

TEST_F(LogFile, AnUnwritableLogNeverStopsLogging) {
  fs::create_directory(tmp.path / "dir.log");
  setup_logging(false, (tmp.path / "dir.log").string());
  EXPECT_NO_THROW(log_info("agent.t", "nada"));
  EXPECT_NO_THROW(flush_log());
}
}  // namespace
}  // namespace agent
