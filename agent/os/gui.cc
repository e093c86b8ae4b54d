#include "agent/os/gui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/os/os.h"
#include "agent/base/text.h"
#include "agent/base/version.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Constructing a Qt application adopts the user's locale for the whole C library
// (setlocale(LC_ALL, "")), which would change number formatting and system error texts in the
// rest of the agent depending on how it was started. This puts the previous locale back.
class LocaleKeeper {
 public:
  LocaleKeeper() {
    if (const char* current = std::setlocale(LC_ALL, nullptr)) saved_ = current;
  }
  ~LocaleKeeper() {
    if (!saved_.empty()) std::setlocale(LC_ALL, saved_.c_str());
  }
  LocaleKeeper(const LocaleKeeper&) = delete;
  LocaleKeeper& operator=(const LocaleKeeper&) = delete;

 private:
  std::string saved_;
};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string part = trim(text.substr(start, end - start));
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Platforms that start without any display, so a list that ends with one of them always gives
// Qt a platform. Without any, Qt ends the process (qFatal) when no entry of the list starts.
bool starts_without_display(std::string_view name) { return name == "offscreen" || name == "minimal"; }

// Display platforms only start with their display; without it, trying them only adds noise.
bool display_present(std::string_view name) {
  if (name == "xcb") return !env_or_empty("DISPLAY").empty();
  if (name.starts_with("wayland")) return !env_or_empty("WAYLAND_DISPLAY").empty();
  return true;
}

std::string default_platform() {
  switch (current_os()) {
    case Os::windows:
      return "windows";
    case Os::macos:
      return "cocoa";
    case Os::linux:
      break;
  }
  return "xcb";
}

// The plugin folder that a qt.conf beside the program names ([Paths] Prefix and Plugins, each
// relative to the one before it), as Qt reads it once its application exists.
std::optional<fs::path> qt_conf_plugins(const fs::path& program_dir) {
  std::ifstream in(program_dir / "qt.conf");
  if (!in) return std::nullopt;
  fs::path prefix = program_dir;
  fs::path plugins = "plugins";
  bool in_paths = false;
  for (std::string line; std::getline(in, line);) {
    const std::string t = trim(line);
    if (t.starts_with('[')) {
      in_paths = t == "[Paths]";
      continue;
    }
    const std::size_t eq = t.find('=');
    if (!in_paths || eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const fs::path value = trim(std::string_view(t).substr(eq + 1));
    if (key == "Prefix") prefix = value.is_absolute() ? value : program_dir / value;
    if (key == "Plugins") plugins = value;
  }
  return plugins.is_absolute() ? plugins : prefix / plugins;
}

// The folders Qt takes platform plugins from: QT_QPA_PLATFORM_PLUGIN_PATH, then "platforms" in
// every plugin folder (QT_PLUGIN_PATH, the installation's or the one a qt.conf names, the
// program's own folder). Worked out from the files, without asking Qt, since no Qt call may come
// before the application object.
std::vector<fs::path> platform_plugin_dirs() {
  std::vector<fs::path> dirs;
  if (const std::string own = env_or_empty("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.empty()) dirs.emplace_back(own);
  const char list_separator = current_os() == Os::windows ? ';' : ':';
  for (const std::string& p : split(env_or_empty("QT_PLUGIN_PATH"), list_separator)) {
    dirs.push_back(fs::path(p) / "platforms");
  }
  const fs::path program = executable_path();
  const fs::path program_dir = program.parent_path();
  if (const auto conf = qt_conf_plugins(program_dir)) {
    dirs.push_back(*conf / "platforms");
  } else {
#ifdef QT_PLUGINS_DIR
    dirs.push_back(fs::path(QT_PLUGINS_DIR) / "platforms");
#endif
  }
  if (!program_dir.empty()) dirs.push_back(program_dir / "platforms");
  return dirs;
}

bool plugin_present(const std::vector<fs::path>& dirs, const std::string& name) {
  std::vector<std::string> bases{"q" + name};
  if (name == "wayland") bases = {"qwayland-generic", "qwayland-egl"};
  for (const fs::path& dir : dirs) {
    for (const std::string& base : bases) {
      for (const std::string& file : {"lib" + base + ".so", base + ".dll", "lib" + base + ".dylib"}) {
        std::error_code ec;
        if (fs::is_regular_file(dir / file, ec)) return true;
      }
    }
  }
  return false;
}

// The platform list to hand to Qt: the user's QT_QPA_PLATFORM (else the system's usual one)
// with offscreen as the last resort, keeping only entries that can start.
struct PlatformChoice {
  std::string list;                    // for -platform, ";"-separated
  std::optional<std::string> problem;  // why none can start
};

PlatformChoice choose_platforms() {
  std::vector<std::string> wanted = split(env_or_empty("QT_QPA_PLATFORM"), ';');
  if (wanted.empty()) wanted.push_back(default_platform());
  auto name_of = [](const std::string& entry) { return to_lower(entry.substr(0, entry.find(':'))); };
  bool has_fallback = false;
  for (const std::string& entry : wanted) has_fallback = has_fallback || starts_without_display(name_of(entry));
  if (!has_fallback) wanted.push_back("offscreen");

  const std::vector<fs::path> dirs = platform_plugin_dirs();
  std::vector<std::string> usable;
  bool display_missing = false;
  bool display_usable = false;
  for (const std::string& entry : wanted) {
    const std::string name = name_of(entry);
    if (!display_present(name)) {
      display_missing = true;
      continue;
    }
    if (!plugin_present(dirs, name)) continue;
    usable.push_back(entry);
    display_usable = display_usable || !starts_without_display(name);
  }
  PlatformChoice choice;
  if (usable.empty()) {
    choice.problem = display_missing ? "no hay pantalla"
                                     : "no se encontró un complemento de plataforma de Qt utilizable: " +
                                           join(wanted, ", ");
    return choice;
  }
  choice.list = join(usable, ";");
  // Only screenless platforms left: no tray can come of them.
  if (!display_usable) choice.problem = "no hay pantalla";
  return choice;
}

std::mutex live_mutex;
const QtApplication* live_app = nullptr;  // guarded by live_mutex

}  // namespace

struct QtApplication::Impl {
  int argc = 0;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::optional<std::string> tray_problem;
  std::unique_ptr<QCoreApplication> app;  // declared last: destroyed before the arguments
};

QtApplication::QtApplication(QtMode mode) : impl_(std::make_unique<Impl>()) {
  impl_->args = {APP_NAME};
  bool gui = false;
  if (mode == QtMode::tray) {
    const PlatformChoice choice = choose_platforms();
    impl_->tray_problem = choice.problem;
    // With a display to show the icon on, a GUI application. Without one, a core application
    // serves the console mode: nothing shows, and no platform plugin can fail to start.
    if (!choice.problem) {
      // The list goes on the command line rather than into QT_QPA_PLATFORM, so programs that
      // the agent starts (the browser, the log viewer) don't inherit it.
      impl_->args.insert(impl_->args.end(), {"-platform", choice.list});
      gui = true;
    }
  }
  for (std::string& a : impl_->args) impl_->argv.push_back(a.data());
  impl_->argv.push_back(nullptr);
  impl_->argc = static_cast<int>(impl_->args.size());
  {
    LocaleKeeper keep_locale;
    if (gui) {
      impl_->app = std::make_unique<QApplication>(impl_->argc, impl_->argv.data());
    } else {
      impl_->app = std::make_unique<QCoreApplication>(impl_->argc, impl_->argv.data());
    }
  }
  QCoreApplication::setApplicationName(APP_TITLE);
  QCoreApplication::setApplicationVersion(APP_VERSION);
  if (gui) {
    QGuiApplication::setApplicationDisplayName(APP_TITLE);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The display platform may still have failed and left the screenless fallback.
    if (starts_without_display(QGuiApplication::platformName().toStdString())) {
      impl_->tray_problem = "no hay pantalla";
    } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      impl_->tray_problem = "no hay bandeja del sistema";
    }
  } else if (mode == QtMode::core) {
    impl_->tray_problem = "aplicación sin interfaz gráfica";
  }
  std::lock_guard lock(live_mutex);
  live_app = this;
}

QtApplication::~QtApplication() {
  {
    std::lock_guard lock(live_mutex);
    if (live_app == this) live_app = nullptr;
  }
  impl_->app.reset();
}

std::optional<std::string> QtApplication::tray_problem() const { return impl_->tray_problem; }

std::optional<std::string> current_tray_problem() {
  std::lock_guard lock(live_mutex);
  if (live_app == nullptr) return "no hay aplicación Qt";
  return live_app->tray_problem();
}

}  // namespace agent
