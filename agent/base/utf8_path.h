#pragma once
// Paths as the agent keeps them (UTF-8 text) and as the file system library keeps them. On Windows
// std::filesystem reads and gives narrow text in the system's code page, which can't hold every
// folder name ("C:\Users\Peña"), so every conversion between the two goes through these.

#include <filesystem>
#include <string>
#include <string_view>

namespace agent {

inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace agent
