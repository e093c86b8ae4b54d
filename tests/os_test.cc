// The operating-system layer: writing to a device that is there or is not.
#include "agent/os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace test;

TEST(Os, WriteDeviceOpensOnlyWhatIsThere) {
  TempDir dir;
  write_file(dir.path / "plain", std::string(500, 'x'));
  fs::create_directory(dir.path / "folder");
  const std::vector<std::uint8_t> ticket = {0x1B, 0x40, 'h', 'o', 'l', 'a'};
  struct Case {
    std::string name;
    fs::path path;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"missing", dir.path / "lp0", NO_SUCH_DEVICE},
      {"in a missing folder", dir.path / "usb" / "lp0", NO_SUCH_DEVICE},
      {"below a file", dir.path / "plain" / "lp0", NO_SUCH_DEVICE},
      {"a folder", dir.path / "folder", error_text(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_device(c.path.string(), ticket), c.failure);
  }
  EXPECT_FALSE(fs::exists(dir.path / "lp0"));
  EXPECT_FALSE(fs::exists(dir.path / "usb"));
  // A file that is there is emptied, then takes the ticket; a device takes it as it is.
  EXPECT_EQ(write_device((dir.path / "plain").string(), ticket), std::nullopt);
  EXPECT_EQ(read_bytes(dir.path / "plain"), ticket);
  EXPECT_EQ(write_device("/dev/null", ticket), std::nullopt);
}

}  // namespace
}  // namespace agent
