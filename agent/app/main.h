#pragma once
// Start-up and lifetime of the agent: command line, logging, the listeners, the tray or console
// wait, and the orderly stop.

#include <optional>
#include <string>
#include <vector>

namespace agent {

struct Options {
  std::optional<long long> puerto;
  bool sin_bandeja = false;
  std::optional<std::string> dir;
  bool verbose = false;
};

// Parses the command line (arguments without the program name). --help and --version print on
// stdout and end the process with status 0; any error prints the usage and the error on stderr and
// ends the process with status 2.
Options parse_args(const std::vector<std::string>& args);

// Logs the text at ERROR through "agent.main" and, on Windows, shows it in a modal message box.
void alert(const std::string& text);

// Idempotent stop request: sets the stop event once and stops every listener, each from a
// short-lived thread of its own. Returns at once. Callable from any thread.
void shutdown();

// The whole agent: returns the process exit status (0 after a normal stop, 1 when the port can't
// be opened).
int run(int argc, char** argv);

}  // namespace agent
