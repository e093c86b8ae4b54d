#include "agent/render/renderer.h"

#include "agent/image/dots.h"
#include "agent/render/render.h"

namespace agent {

std::vector<PageImage> InProcessRenderer::pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px) {
  return agent::pdf_to_images(pdf_bytes, width_px);
}

std::vector<PageImage> InProcessRenderer::image_to_images(std::span<const std::uint8_t> data, int width_px) {
  return agent::image_to_images(data, width_px);
}

namespace {

std::vector<DotImage> dots_of(const std::vector<PageImage>& pages, const DotRule& rule) {
  std::vector<DotImage> dots;
  dots.reserve(pages.size());
  for (const PageImage& page : pages) dots.push_back(to_dots(page, rule));
  return dots;
}

}  // namespace

std::vector<DotImage> Renderer::pdf_to_dots(std::span<const std::uint8_t> pdf_bytes, int width_px, const DotRule& rule) {
  return dots_of(pdf_to_images(pdf_bytes, width_px), rule);
}

std::vector<DotImage> Renderer::image_to_dots(std::span<const std::uint8_t> data, int width_px, const DotRule& rule) {
  return dots_of(image_to_images(data, width_px), rule);
}

}  // namespace agent
