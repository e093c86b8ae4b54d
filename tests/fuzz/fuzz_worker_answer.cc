// The agent's side of a render worker against whatever a worker may send back: a worker whose
// PDFium or image decoder has been taken over by the content it draws can write any bytes on its
// output and into the page memory the two share. The first bytes choose the request (kind, dot
// width, grey or dots, margin, page memory); the rest is the worker's output. Whatever comes, the
// agent must not fault, and a page it accepts must be the page it asked for, down to its size,
// and make a ticket.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/print/escpos.h"
#include "agent/os/subprocess.h"
#include "agent/base/text.h"
#include "agent/render/worker.h"

namespace {

using namespace agent;

// A worker process that has already written `output` and ends when it has all been read.
class ScriptedProcess final : public WorkerProcess {
 public:
  ScriptedProcess(std::span<const std::uint8_t> output, std::size_t area_bytes, bool gone)
      : output_(output), area_(area_bytes), gone_(gone) {
    for (std::size_t i = 0; i < area_.size(); ++i) area_[i] = static_cast<std::uint8_t>(i * 131);
  }
  bool write_all(std::span<const std::uint8_t>) override { return !gone_; }
  Read read_exact(std::span<std::uint8_t> out, Clock::time_point) override {
    if (output_.size() - at_ < out.size()) {
      at_ = output_.size();
      return Read::ended;
    }
    std::copy_n(output_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
    at_ += out.size();
    return Read::ok;
  }
  bool running() override { return !gone_ && at_ < output_.size(); }
  bool input_unread() override { return gone_; }
  bool stopped() override { return false; }
  void kill() override {}
  void signal_end() override {}
  std::optional<std::string> how_it_ended() override { return std::string("el código 0"); }
  long pid() const override { return 1; }
  std::span<const std::uint8_t> page_area() const override { return area_; }
  void release_page_area() override {}

 private:
  std::span<const std::uint8_t> output_;
  std::size_t at_ = 0;
  std::vector<std::uint8_t> area_;
  bool gone_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint8_t choice = data[0];
  WorkRequest request;
  const int kind = choice & 3;
  request.kind = kind == 2 ? RenderKind::image : kind == 3 ? RenderKind::sandbox_check : RenderKind::pdf_page;
  request.width_px = 1 + (data[1] | (data[2] << 8)) % 2048;
  const int form = (choice >> 3) & 3;
  if (form == 1 || form == 2) request.dots = DotRule{data[4], form == 2, data[3] % 201};
  int told = 0;
  if ((choice & 4) != 0 && request.kind == RenderKind::pdf_page) request.on_page_count = [&](int) { ++told; };
  const std::uint8_t content[] = {'%', 'P', 'D', 'F'};
  request.content = content;
  const std::size_t area_bytes = static_cast<std::size_t>(data[5] % 4) * (16 << 10);
  const bool gone = (choice & 32) != 0;

  const std::unique_ptr<Worker> worker =
      process_worker(std::make_unique<ScriptedProcess>(std::span(data + 6, size - 6), area_bytes, gone));
  const WorkerOutcome o = worker->run(request, std::chrono::seconds(1));

  // The count is told once at most, and only when it was asked for.
  if (told > (request.on_page_count ? 1 : 0)) std::abort();
  if (gone && o.kind != WorkerOutcome::Kind::not_taken) std::abort();
  const bool page = o.kind == WorkerOutcome::Kind::answered && o.status == RenderStatus::ok &&
                    request.kind != RenderKind::sandbox_check;
  if (!page && (!o.image.pixels.empty() || !o.dots.packed.empty())) std::abort();
  if (o.kind == WorkerOutcome::Kind::answered && (!is_valid_utf8(o.message) || o.message.size() > MAX_WIRE_MESSAGE)) {
    std::abort();
  }
  if (!page) return 0;
  if (o.image.width == 0 && o.dots.width == 0) std::abort();
  if (!request.dots) {
    const PageImage& img = o.image;
    if (img.width != request.width_px || img.height < 1 || img.height > MAX_HEIGHT_PX) std::abort();
    if (img.pixels.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height)) std::abort();
    if (!o.dots.packed.empty()) std::abort();
    if (build_ticket({img}).empty()) std::abort();
  } else {
    const DotImage& dots = o.dots;
    if (dots.width != request.width_px + request.dots->left_pad || dots.height < 1 || dots.height > MAX_HEIGHT_PX) {
      std::abort();
    }
    if (dots.bytes_per_row != (dots.width + 7) / 8) std::abort();
    if (dots.packed.size() != static_cast<std::size_t>(dots.bytes_per_row) * static_cast<std::size_t>(dots.height)) {
      std::abort();
    }
    if (!o.image.pixels.empty()) std::abort();
    if (build_dot_ticket({dots}).empty()) std::abort();
  }
  return 0;
}
