// The agent's state on a real data folder: the live settings laid over, saved and adopted, a failed
// save, a damaged file's copy, concurrent updates.
#include "agent/jobs/state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/settings/config.h"
#include "agent/os/log.h"
#include "agent/render/render.h"
#include "tests/job_fixtures.h"
#include "tests/server_fixtures.h"
#include "tests/test_util.h"


namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using namespace test;

TEST_F(ServerState, UpdateLaysSettingsKeysOverTheLiveRecordAndSaves) {
  Config start;
  start.copias = 3;
  start.impresora = "POS-80";
  AgentState state(start);
  Config saved = state.update(Json{{"modo", " driver "}, {"umbral", 999}, {"desconocida", true}});
  EXPECT_EQ(saved.modo, "driver");
  EXPECT_EQ(saved.umbral, 254);
  EXPECT_EQ(saved.copias, 3);
  EXPECT_EQ(saved.impresora, "POS-80");
  EXPECT_EQ(to_json(state.cfg()), to_json(saved));
  Json file = file_json();
  EXPECT_EQ(file, to_json(saved));
  EXPECT_FALSE(file.contains("desconocida"));

  // A wrong type gives the key's default, not its earlier value.
  EXPECT_EQ(state.update(Json{{"copias", "abc"}}).copias, 1);
  // A copy never changes the live settings.
  Config copy = state.cfg();
  copy.modo = "escpos";
  EXPECT_EQ(state.cfg().modo, "driver");
}

TEST_F(ServerState, UpdateNormalisesAPortOverride) {
  Config start;
  start.puerto = 80;
  AgentState state(start);
  EXPECT_EQ(state.cfg().puerto, 80);
  EXPECT_EQ(state.update(Json::object()).puerto, DEFAULT_PORT);
  EXPECT_EQ(file_json()["puerto"], DEFAULT_PORT);
}

TEST_F(ServerState, FailedSaveLeavesLiveSettingsAndFile) {
  Config start;
  start.copias = 2;
  AgentState state(start);
  state.update(Json::object());
  const std::string before = read_file(dir.path / "config.json");
  // A folder in the way of config.json.tmp makes the write fail, for root too.
  fs::create_directory(dir.path / "config.json.tmp");
  EXPECT_ANY_THROW(state.update(Json{{"copias", 7}}));
  EXPECT_EQ(state.cfg().copias, 2);
  EXPECT_EQ(read_file(dir.path / "config.json"), before);
  fs::remove(dir.path / "config.json.tmp");
  EXPECT_EQ(state.update(Json{{"copias", 7}}).copias, 7);
}

TEST_F(ServerState, TheFirstSaveOverADamagedFileComesAfterItsCopy) {
  const fs::path file = dir.path / "config.json";
  const fs::path copy = dir.path / "config.json.dañado";
  {
    // Kept at start: the copy is shown until the save, which writes over the file.
    write_file(file, "{ roto");
    write_file(copy, "{ roto");
    AgentState state(Config{}, DamagedFile{copy.string()});
    EXPECT_EQ(state.damaged_copy(), copy.string());
    EXPECT_EQ(state.update(Json{{"copias", 2}}).copias, 2);
    EXPECT_EQ(state.damaged_copy(), std::nullopt);
    EXPECT_EQ(file_json()["copias"], 2);
    EXPECT_EQ(read_file(copy), "{ roto");
  }
  {
    // Not kept at start (it could not be read then): kept now, before the save writes over it.
    fs::remove(copy);
    write_file(file, "{ otra vez roto");
    AgentState state(Config{}, DamagedFile{});
    EXPECT_EQ(state.damaged_copy(), std::nullopt);
    EXPECT_EQ(state.update(Json{{"copias", 3}}).copias, 3);
    EXPECT_EQ(read_file(copy), "{ otra vez roto");
    EXPECT_EQ(file_json()["copias"], 3);
    // Once saved, the file is the agent's own: no more copies.
    write_file(copy, "x");
    state.update(Json{{"copias", 4}});
    EXPECT_EQ(read_file(copy), "x");
  }
  {
    // Still unreadable: nothing is written over it, and the live settings stay.
    fs::remove(file);
    fs::remove(copy);
    fs::create_directories(file / "dentro");
    Config start;
    start.copias = 5;
    AgentState state(start, DamagedFile{});
    EXPECT_THAT([&] { state.update(Json{{"copias", 6}}); },
                ThrowsMessage<std::runtime_error>(StartsWith("No se pudo guardar una copia de " + file.string())));
    EXPECT_EQ(state.cfg().copias, 5);
    EXPECT_TRUE(fs::is_directory(file / "dentro"));
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST_F(ServerState, ConcurrentUpdatesAreAppliedOneAtATime) {
  AgentState state(Config{});
  // Each thread owns one key; a merge taken outside the lock would lose other threads' changes.
  const std::vector<std::string> keys = {"copias", "umbral", "lineas_avance", "margen_izq_puntos", "puntos"};
  constexpr int ROUNDS = 10;  // every value 1..10 is within each key's range
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 1; i <= ROUNDS; ++i) state.update(Json{{keys[k], i}});
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) (void)state.cfg();
  });
  for (auto& t : threads) t.join();
  reader.join();
  Json live = to_json(state.cfg());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(keys[k]);
    EXPECT_EQ(live[keys[k]], ROUNDS);
  }
  EXPECT_EQ(file_json(), live);
}

}  // namespace
}  // namespace agent
