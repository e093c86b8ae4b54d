// The per-user data folder, where config.json and the log live: named by --dir, or the system's
// usual folder for an application's settings.
#include "agent/settings/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "agent/base/utf8_path.h"
#include "agent/base/version.h"
#include "agent/os/os.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

// A folder joined with one name, in the notation of `os`.
std::string join_path(Os os, const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  const char last = base.back();
  if (os == Os::windows) {
    const bool drive_only = base.size() == 2 && base[1] == ':';
    if (last == '\\' || last == '/' || drive_only) return base + name;
    return base + "\\" + name;
  }
  if (last == '/') return base + name;
  return base + "/" + name;
}

std::optional<std::string> env_value(const EnvVars& env, const char* name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string path_in_data_dir(const char* name) { return utf8_text(utf8_path(data_dir()) / name); }

std::string data_dir_for(Os os, const EnvVars& env, const std::string& home) {
  if (const auto own = env_value(env, DIR_VARIABLE); own && !own->empty()) {
    const fs::path p = utf8_path(*own);
    return p.is_absolute() ? *own : utf8_text(fs::absolute(p).lexically_normal());
  }
  switch (os) {
    case Os::windows: {
      // A set APPDATA counts even when empty, which leaves the folder relative.
      const std::string base = env_value(env, "APPDATA").value_or(home);
      return join_path(os, base, APP_NAME);
    }
    case Os::macos:
      return join_path(os, join_path(os, join_path(os, home, "Library"), "Application Support"), APP_NAME);
    case Os::linux:
    default: {
      const auto xdg = env_value(env, "XDG_CONFIG_HOME");
      const std::string base = (xdg && xdg->starts_with('/')) ? *xdg : join_path(os, home, ".config");
      return join_path(os, base, APP_NAME);
    }
  }
}

std::string data_dir() {
  const std::string dir = data_dir_for(current_os(), current_env(), home_dir());
  // A folder that can't be made is still the folder: writing config.json or the log there then
  // fails with the system's own reason, where it is reported.
  std::error_code ignored;
  fs::create_directories(utf8_path(dir), ignored);
  return dir;
}

std::string config_path() { return path_in_data_dir("config.json"); }

std::string log_path() { return path_in_data_dir("agent.log"); }

}  // namespace agent
