#pragma once
// The system-tray icon and its menu: open the configuration page, print a test ticket, open the
// log, quit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent {

class AgentState;

// Square RGBA image, row-major, 4 bytes per pixel (R, G, B, A).
struct IconImage {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};

IconImage make_icon_image(int size = 64);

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

// For tests: the icon and menu exactly as run_tray builds them, on whatever Qt platform the
// process gets (offscreen included, where run_tray itself gives up), with the loop run on demand.
// Create, use and destroy it on one thread, one at a time; no other Qt application may exist.
// The browser is not started: the addresses the menu asks to open are recorded instead.
class TrayHarness {
 public:
  TrayHarness(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit);
  ~TrayHarness();
  TrayHarness(const TrayHarness&) = delete;
  TrayHarness& operator=(const TrayHarness&) = delete;

  std::vector<TrayMenuEntry> menu() const;
  // Triggers the item with this label as a click on it does. Throws std::invalid_argument when
  // no enabled item has that label.
  void trigger(const std::string& label);
  // A click on the icon itself, as the tray host reports it.
  void click_icon();
  bool icon_visible() const;
  std::string tooltip() const;
  std::string identity() const;
  IconImage icon_pixels() const;  // the icon's image as the facility holds it
  // Runs the tray loop until it is stopped (true) or `limit` passes (false).
  bool run_loop(std::chrono::milliseconds limit);
  // Handles queued work (notifications from worker threads) until `done` holds (true) or `limit`
  // passes (false).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Texts handed to the notification step, in order.
  std::vector<std::string> notifications() const;
  std::vector<std::string> opened_urls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
