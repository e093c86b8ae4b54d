#pragma once
// The names and version that identify the agent everywhere: the data folder, log lines, the
// alert box, the command line, the tray and the HTTP answers.

namespace agent {

inline constexpr const char* APP_NAME = "MirtavenPrintAgent";  // the data folder and the program
inline constexpr const char* APP_TITLE = "Mirtaven Print Agent";
inline constexpr const char* APP_VERSION = "1.0.0";

}  // namespace agent
