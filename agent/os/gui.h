#pragma once
// The process's one Qt application object. Start-up makes it on the main thread before any other
// Qt use and keeps it until the process stops, so that Qt's main thread is the process's own and
// the plugins Qt loads (image formats, the display platform) belong to a thread that outlives them.

#include <memory>
#include <optional>
#include <string>

namespace agent {

enum class QtMode {
  core,  // no display platform at all (console mode, render workers, tools)
  tray,  // a GUI application on the user's display, or on a screenless platform when none starts
};

class QtApplication {
 public:
  // Creates the application; the C library's locale stays as it was. Only one may exist at a
  // time, on the thread that runs main. Never aborts the process: where no display platform can
  // start, a tray application falls back to a screenless platform or to a core application.
  explicit QtApplication(QtMode mode);
  ~QtApplication();
  QtApplication(const QtApplication&) = delete;
  QtApplication& operator=(const QtApplication&) = delete;

  // Why no tray icon can be shown ("no hay pantalla", "no hay bandeja del sistema", ...); nothing
  // when the application runs on a display with a tray host.
  std::optional<std::string> tray_problem() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why the live application can't show a tray icon; "no hay aplicación Qt" when there is none.
std::optional<std::string> current_tray_problem();

}  // namespace agent
