#pragma once
// For the tray tests: the icon and menu exactly as run_tray builds them (TrayIcon), on whatever Qt
// platform the test program got (offscreen included, where run_tray itself gives up), with the
// loop run on demand. The browser is not started: the addresses the menu asks to open are recorded.
// Create, use and destroy it on the main thread, one at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/app/tray.h"

namespace agent::test {

class TrayHarness {
 public:
  TrayHarness(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit);
  ~TrayHarness();
  TrayHarness(const TrayHarness&) = delete;
  TrayHarness& operator=(const TrayHarness&) = delete;

  std::vector<TrayMenuEntry> menu() const { return icon_.menu(); }
  void trigger(const std::string& label) { icon_.trigger(label); }
  void click_icon() { icon_.click(); }
  bool icon_visible() const { return icon_.visible(); }
  std::string tooltip() const { return icon_.tooltip(); }
  std::string identity() const { return icon_.identity(); }
  IconImage icon_pixels() const { return icon_.pixels(); }
  std::vector<std::string> notifications() const { return icon_.notifications(); }
  std::vector<std::string> opened_urls() const { return *opened_; }

  // Runs the tray loop until it is stopped (true) or `limit` passes (false).
  bool run_loop(std::chrono::milliseconds limit);
  // Handles queued work (notifications from worker threads) until `done` holds (true) or `limit`
  // passes (false).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
  TrayIcon icon_;
};

}  // namespace agent::test
