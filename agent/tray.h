#pragma once
// The system-tray icon and its menu: open the configuration page, print a test ticket, open the
// log, quit.

#include <cstdint>
#include <functional>
#include <memory>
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

}  // namespace agent
