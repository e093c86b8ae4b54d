#pragma once
// Where a job's pages are made: the interface that the worker pool (pool.h) implements, and the
// pages made in this process, for tools and tests.

#include <cstdint>
#include <span>
#include <vector>

#include "agent/image/page.h"

namespace agent {

class Renderer {
 public:
  virtual ~Renderer() = default;
  // As render.h's functions of the same names: the same pages, the same failures.
  virtual std::vector<PageImage> pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px) = 0;
  virtual std::vector<PageImage> image_to_images(std::span<const std::uint8_t> data, int width_px) = 0;
  // The same pages reduced to dots by `rule` (escpos.h's to_dots), for an ESC/POS ticket; here,
  // those of the two functions above.
  virtual std::vector<DotImage> pdf_to_dots(std::span<const std::uint8_t> pdf_bytes, int width_px, const DotRule& rule);
  virtual std::vector<DotImage> image_to_dots(std::span<const std::uint8_t> data, int width_px, const DotRule& rule);
  // Takes back the pages of a finished job, whose memory may then serve the next job's pages;
  // they are left without pixels.
  virtual void reuse(std::vector<PageImage>& pages) { (void)pages; }
  virtual void reuse(std::vector<DotImage>& pages) { (void)pages; }
};

// Pages made in this process, by render.h.
class InProcessRenderer final : public Renderer {
 public:
  std::vector<PageImage> pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px) override;
  std::vector<PageImage> image_to_images(std::span<const std::uint8_t> data, int width_px) override;
};

}  // namespace agent
