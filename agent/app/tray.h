#pragma once
// The system-tray icon and its menu: open the configuration page, print a test ticket, print the
// last kept ticket again, open the cash drawer, open the log, quit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/app/icon.h"

namespace agent {

class AgentState;

// Shows the icon and runs its loop on the calling thread. Returns false at once when the tray
// facility can't be loaded (nothing shown), true once the loop has ended.
bool run_tray(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit);

// Ends a running tray loop; does nothing when none runs. Callable from any thread.
void stop_tray();

// One entry of the tray menu as shown, top to bottom.
struct TrayMenuEntry {
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator = false;
  bool is_default = false;
};

// The icon with its menu, exactly as run_tray shows it. Made, used and destroyed on the thread
// that runs Qt's loop, under the process's GUI application (QtApplication in tray mode).
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void show();
  void hide();
  bool visible() const;
  // What "Abrir configuración" does with the address; the default browser unless replaced.
  void set_url_opener(std::function<void(const std::string&)> open);

  std::vector<TrayMenuEntry> menu() const;
  // Triggers the item with this label as a click on it does. Throws std::invalid_argument when
  // no enabled item has that label.
  void trigger(const std::string& label);
  // A click on the icon itself, as the tray host reports it.
  void click();
  std::string tooltip() const;
  std::string identity() const;
  IconImage pixels() const;  // the icon's image as the facility holds it
  // Texts handed to the notification step, in order.
  std::vector<std::string> notifications() const;

 private:
  friend void _notify(TrayIcon& icon, const std::string& text);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Shows a notification with the text when the platform's tray supports them; never fails. Runs
// on the loop's thread.
void _notify(TrayIcon& icon, const std::string& text);
// Opens a file with the system's default application; a failure is the warning "No se pudo
// abrir {path}: {error}". Never fails.
void _open_path(const std::string& path);

// Lets stop_tray and the test-ticket notifications reach a loop that the caller runs itself (as
// run_tray does between the two); for tests that run the loop of a TrayIcon of their own.
void attach_tray_loop();
void detach_tray_loop();

}  // namespace agent
