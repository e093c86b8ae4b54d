#pragma once
// Page images as one PDF document for the system's printer driver: one page per image, each
// exactly its image's size at 203 dots per inch, the pixels stored losslessly as RGB.

#include <cstdint>
#include <vector>

#include "agent/image/page.h"

namespace agent {

std::vector<std::uint8_t> images_to_pdf(const std::vector<PageImage>& images);

}  // namespace agent
