#pragma once
// Content of a print request: base64 and data-URL decoding, telling PDF, image and text apart,
// and rasterising each to greyscale page images exactly as wide as the printer's dot width.
// Owns PayloadError.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json.h"

namespace agent {

// The request or its content can't be used; what() is the Spanish message for the user (HTTP 400).
struct PayloadError : std::runtime_error {
  using runtime_error::runtime_error;
};

// 8-bit greyscale raster, row-major, 0 black to 255 white; pixels.size() == width * height.
struct PageImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr int MAX_PAGES = 20;
inline constexpr int MAX_HEIGHT_PX = 32000;
inline constexpr int DEFAULT_FONT_SIZE = 24;

struct DecodedPayload {
  std::vector<std::uint8_t> data;     // never empty
  std::optional<std::string> tipo;    // media type of a data-URL prefix, lower-cased
};

// `archivo` is the raw request member, of any JSON type. Throws PayloadError.
DecodedPayload decode_base64(const Json& archivo);
// "pdf", "image" or "text"; signatures win over the declared type. Throws PayloadError.
std::string detect_kind(std::span<const std::uint8_t> data, const std::optional<std::string>& tipo);

// 1 to MAX_PAGES pages. Throws PayloadError (opening, page count, page height, no pages).
std::vector<PageImage> pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px);
// Exactly one page. Throws PayloadError.
std::vector<PageImage> image_to_images(std::span<const std::uint8_t> data, int width_px);
// Exactly one page, one printed line per text line (UTF-8 text), no wrapping.
std::vector<PageImage> text_to_images(std::string_view text, int width_px, int font_size = DEFAULT_FONT_SIZE);
// Lanczos resize to `width_px` wide keeping proportions; unchanged when already that wide.
PageImage fit_width(const PageImage& img, int width_px);

}  // namespace agent
