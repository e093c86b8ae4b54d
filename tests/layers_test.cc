// The folders of agent/ are layers: each may include only its own folder and the folders below
// it. Every #include of agent/ is read here and held to that order, so that an include running up
// (a shared type in the wrong header, a helper defined a layer too high) fails the build's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/build_paths.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// From the bottom up; the README's module map says what each one holds.
const std::vector<std::string> LAYERS = {"base", "os", "image", "render", "print", "settings", "jobs", "http", "app"};

std::optional<std::size_t> layer_of(const std::string& folder) {
  const auto it = std::find(LAYERS.begin(), LAYERS.end(), folder);
  if (it == LAYERS.end()) return std::nullopt;
  return static_cast<std::size_t>(it - LAYERS.begin());
}

// What is wrong with `from_folder`'s file including `included` (a path from the repository's
// root, as written in the #include), or nothing.
std::optional<std::string> include_fault(const std::string& from_folder, const std::string& included) {
  if (included.rfind("agent/", 0) != 0) return std::nullopt;  // a library's header
  const std::string rest = included.substr(6);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return "names no layer folder";
  const std::string to_folder = rest.substr(0, slash);
  const auto from = layer_of(from_folder);
  const auto to = layer_of(to_folder);
  if (!from) return "is in no layer folder";
  if (!to) return "includes from \"" + to_folder + "\", which is no layer";
  if (*to > *from) return "runs up from " + from_folder + " to " + to_folder;
  return std::nullopt;
}

TEST(Layers, TheRuleTellsAnIncludeThatRunsUp) {
  struct Case {
    const char* from;
    const char* included;
    bool fault;
  } cases[] = {
      {"render", "agent/image/page.h", false},  // down
      {"render", "agent/render/wire.h", false},  // its own folder
      {"app", "agent/base/text.h", false},
      {"render", "QImage", false},               // not ours
      {"image", "agent/render/render.h", true},  // up
      {"base", "agent/os/os.h", true},
      {"http", "agent/app/tray.h", true},
      {"print", "agent/render.h", true},         // a loose file, in no layer
      {"print", "agent/util/text.h", true},      // a folder that is no layer
      {"util", "agent/base/text.h", true},       // a file in no layer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.included);
    EXPECT_EQ(c.fault, include_fault(c.from, c.included).has_value());
  }
}

TEST(Layers, NoIncludeUnderAgentRunsUp) {
  const fs::path agent_dir = fs::path(agent::test::testdata_dir()).parent_path().parent_path() / "agent";
  ASSERT_TRUE(fs::is_directory(agent_dir)) << agent_dir;
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> faults;
  int files = 0, includes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(agent_dir)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), agent_dir);
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    ++files;
    const std::string folder = relative.has_parent_path() ? relative.begin()->string() : "";
    if (!layer_of(folder)) {
      faults.push_back("agent/" + relative.generic_string() + " is in no layer folder");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      ++includes;
      if (const auto fault = include_fault(folder, m[1].str())) {
        faults.push_back("agent/" + relative.generic_string() + ":" + std::to_string(number) + " includes " +
                         m[1].str() + ": " + *fault);
      }
    }
  }
  EXPECT_GT(files, 50);
  EXPECT_GT(includes, 100);
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
}  // namespace agent
