// The test program's entry: Qt's application object for the whole run, made on the main thread
// before any test uses Qt, as the agent makes its own. A GUI one on whatever platform the
// environment names (offscreen when it names none), so the tray's icon and menu can be built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>
#include <cstdlib>
#include <string>

#include "tests/job_fixtures.h"
#include "tests/test_util.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  std::string name = "agent_tests", option = "-platform", platform = "offscreen";
  const char* wanted = std::getenv("QT_QPA_PLATFORM");
  int qt_argc = wanted && *wanted ? 1 : 3;
  char* qt_argv[] = {name.data(), option.data(), platform.data(), nullptr};
  const std::string locale = std::setlocale(LC_ALL, nullptr);
  QApplication app(qt_argc, qt_argv);
  std::setlocale(LC_ALL, locale.c_str());  // as the agent keeps it
  QApplication::setQuitOnLastWindowClosed(false);
  // The agent's code run in this process keeps its history, its kept tickets and its log in a
  // data folder of this run, never in the user's own (nor one shared with the test processes
  // that run beside it); a test that names another sets the variable itself.
  const agent::test::TempDir data("agent-test-data-");
  ::setenv("MIRTAVEN_PRINT_AGENT_DIR", data.path.c_str(), 1);
  // Every agent a test stops must have ended cleanly.
  fixtures::on_agent_stopped() = [](const fixtures::StopReport& r) {
    EXPECT_EQ(0, r.status) << "the agent's console:\n"
                           << r.console << (r.where_it_hung.empty() ? "" : "\nwhen it was killed:\n") << r.where_it_hung;
    EXPECT_EQ("", agent::test::crash_marker(r.console)) << "the agent's console:\n" << r.console;
  };
  return RUN_ALL_TESTS();
}
