#pragma once
// Test fixtures of the HTTP service's suites: a fresh data folder named by the agent's variable for
// the state's tests (ServerState), and whether this machine has IPv6 loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/base/json.h"
#include "tests/test_util.h"

namespace agent {

class ServerState : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("MIRTAVEN_PRINT_AGENT_DIR");
    if (old) saved_env = old;
    ::setenv("MIRTAVEN_PRINT_AGENT_DIR", dir.path.c_str(), 1);
  }
  void TearDown() override {
    if (saved_env) {
      ::setenv("MIRTAVEN_PRINT_AGENT_DIR", saved_env->c_str(), 1);
    } else {
      ::unsetenv("MIRTAVEN_PRINT_AGENT_DIR");
    }
  }
  Json file_json() { return Json::parse(test::read_file(dir.path / "config.json")); }

  test::TempDir dir;
  std::optional<std::string> saved_env;
};

inline bool ipv6_available() { return test::HeldPort(true, 0).port > 0; }

}  // namespace agent
