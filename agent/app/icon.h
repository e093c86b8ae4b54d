#pragma once
// The tray's icon, drawn by the agent itself: a printer on a dark rounded tile, a white sheet
// entering at the top, a blue body and a white ticket with two dark text lines.

#include <cstdint>
#include <vector>

namespace agent {

// Square RGBA image, row-major, 4 bytes per pixel (R, G, B, A).
struct IconImage {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};

// The icon at `size` x `size` pixels, fully transparent where nothing is drawn.
IconImage make_icon_image(int size = 64);

}  // namespace agent
