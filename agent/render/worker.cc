#include "agent/render/worker.h"

#include "agent/render/pdfium.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "agent/image/dots.h"
#include "agent/os/gui.h"
#include "agent/os/subprocess.h"
#include "agent/base/text.h"

namespace agent {

namespace {

// ---- The worker's side

struct Answer {
  RenderAnswer head;
  std::string message;
  PageImage image;  // grey asked for
  DotImage dots;    // dots asked for (head.dots)
  std::span<const std::uint8_t> page() const {
    return head.dots ? std::span<const std::uint8_t>(dots.packed) : std::span<const std::uint8_t>(image.pixels);
  }
};

// The rule of a request that asks for dots.
std::optional<DotRule> dot_rule(const RenderRequest& request) {
  if (request.form == PageForm::grey) return std::nullopt;
  return DotRule{request.threshold, request.form == PageForm::dither, static_cast<int>(request.left_pad)};
}

Answer failure(RenderStatus status, const std::string& message) {
  Answer a;
  a.head.status = status;
  a.message = message.substr(0, MAX_WIRE_MESSAGE);
  return a;
}

Answer render(const RenderRequest& request, std::span<const std::uint8_t> content) {
  const int width = static_cast<int>(request.width_px);
  try {
    Answer a;
    switch (request.kind) {
      case RenderKind::pdf_page: {
        // Told as soon as it is known, the page count lets the agent hand the other pages to
        // other workers while this one is drawn. A document of one page has none to hand out: the
        // answer tells its count, and the agent is not woken for nothing while the page is drawn.
        std::function<void(int)> announce;
        if (request.announce_count) {
          announce = [](int page_count) {
            if (page_count < 2) return;
            RenderAnswer counted;
            counted.status = RenderStatus::counted;
            counted.page_count = static_cast<std::uint32_t>(page_count);
            (void)write_stdout(encode(counted));  // a closed output shows again at the answer
          };
        }
        PdfPage page = pdf_page_to_image(content, static_cast<int>(request.page), width, announce, dot_rule(request));
        a.head.page_count = static_cast<std::uint32_t>(page.page_count);
        a.head.rendered_width = static_cast<std::uint32_t>(page.rendered_width);
        a.head.rendered_height = static_cast<std::uint32_t>(page.rendered_height);
        a.head.scale = page.scale;
        a.image = std::move(page.image);
        a.dots = std::move(page.dots);
        break;
      }
      case RenderKind::image: {
        std::vector<PageImage> pages = image_to_images(content, width);
        if (const std::optional<DotRule> rule = dot_rule(request)) {
          a.dots = to_dots(pages.front(), *rule);
        } else {
          a.image = std::move(pages.front());
        }
        break;
      }
      case RenderKind::sandbox_check: {
        std::string lines;
        for (const std::string& line : try_forbidden_calls()) lines += line + "\n";
        return failure(RenderStatus::ok, lines);
      }
    }
    a.head.dots = request.form != PageForm::grey;
    return a;
  } catch (const PayloadError& e) {
    return failure(RenderStatus::payload_error, e.what());
  } catch (const std::bad_alloc&) {
    return failure(RenderStatus::out_of_memory, "memoria agotada");
  } catch (const std::exception& e) {
    return failure(RenderStatus::internal_error, e.what());
  }
}

// The answer on the standard output; a page that fits the shared memory is put there instead.
bool send(const Answer& a, std::span<std::uint8_t> page_area) {
  RenderAnswer head = a.head;
  head.message_size = static_cast<std::uint32_t>(a.message.size());
  head.width = static_cast<std::uint32_t>(a.head.dots ? a.dots.width : a.image.width);
  head.height = static_cast<std::uint32_t>(a.head.dots ? a.dots.height : a.image.height);
  const std::span<const std::uint8_t> page = a.page();
  head.pixels_shared = head.status == RenderStatus::ok && !page.empty() && page.size() <= page_area.size();
  if (head.pixels_shared) std::memcpy(page_area.data(), page.data(), page.size());
  const auto bytes = encode(head);
  return write_stdout(bytes) &&
         write_stdout({reinterpret_cast<const std::uint8_t*>(a.message.data()), a.message.size()}) &&
         (head.pixels_shared || write_stdout(page));
}

// ---- The agent's side

class ProcessWorker final : public Worker {
 public:
  explicit ProcessWorker(std::unique_ptr<WorkerProcess> process) : process_(std::move(process)) {}

  WorkerOutcome run(const WorkRequest& request, std::chrono::milliseconds limit) override {
    WorkerOutcome out;
    if (!process_->running()) return ended(WorkerOutcome::Kind::not_taken);
    RenderRequest head;
    head.kind = request.kind;
    head.width_px = static_cast<std::uint32_t>(request.width_px);
    head.page = static_cast<std::uint32_t>(request.page);
    head.announce_count = request.kind == RenderKind::pdf_page && request.on_page_count != nullptr;
    head.content_size = request.content.size();
    if (request.dots && request.kind != RenderKind::sandbox_check) {
      head.form = request.dots->dither ? PageForm::dither : PageForm::threshold;
      head.threshold = static_cast<std::uint8_t>(std::clamp(request.dots->threshold, 1, 254));
      head.left_pad = static_cast<std::uint32_t>(std::max(request.dots->left_pad, 0));
    }
    // A worker that is gone has closed its input: the head can't be written, and nothing was
    // asked of it. One that takes the head and then fails has died on the request.
    if (!process_->write_all(encode(head))) return ended(WorkerOutcome::Kind::not_taken);
    if (!process_->write_all(request.content)) return ended(WorkerOutcome::Kind::died);

    const auto deadline = WorkerProcess::Clock::now() + limit;
    std::array<std::uint8_t, RENDER_ANSWER_SIZE> raw{};
    if (const auto r = process_->read_exact(raw, deadline); r != WorkerProcess::Read::ok) return unfinished(r, limit);
    std::optional<RenderAnswer> answer = decode_answer_head(raw);
    if (answer && answer->status == RenderStatus::counted) {
      // Once, and only when asked for; the page's answer follows within the same limit.
      if (!head.announce_count) return garbled();
      request.on_page_count(static_cast<int>(answer->page_count));
      if (const auto r = process_->read_exact(raw, deadline); r != WorkerProcess::Read::ok) return unfinished(r, limit);
      answer = decode_answer_head(raw);
      if (answer && answer->status == RenderStatus::counted) return garbled();
    }
    if (!answer) return garbled();
    out.status = answer->status;
    out.page_count = static_cast<int>(answer->page_count);
    out.rendered_width = static_cast<int>(answer->rendered_width);
    out.rendered_height = static_cast<int>(answer->rendered_height);
    out.scale = answer->scale;
    out.message.resize(answer->message_size);
    const std::size_t pixel_count = page_bytes(*answer);
    const std::span<const std::uint8_t> shared = process_->page_area();
    if (answer->pixels_shared && pixel_count > shared.size()) return garbled();
    // The page may be larger than a pipe holds: it comes while the worker writes it, within the
    // same limit. One in the shared memory is taken from there once the message is in.
    std::span<std::uint8_t> message(reinterpret_cast<std::uint8_t*>(out.message.data()), out.message.size());
    if (const auto r = process_->read_exact(message, deadline); r != WorkerProcess::Read::ok) return unfinished(r, limit);
    std::vector<std::uint8_t> pixels;
    if (answer->status == RenderStatus::ok && pixel_count > 0 && request.buffers != nullptr) {
      pixels = request.buffers->take(pixel_count);
    }
    if (answer->pixels_shared) {
      pixels.assign(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(pixel_count));
    } else {
      pixels.resize(pixel_count);
      if (const auto r = process_->read_exact(pixels, deadline); r != WorkerProcess::Read::ok) return unfinished(r, limit);
    }
    if (!is_valid_utf8(out.message)) return garbled();
    if (answer->status == RenderStatus::ok && request.kind != RenderKind::sandbox_check) {
      // The page must be what was asked for: grey or dots, the dot width (and the pad before it),
      // within the height limit.
      const bool dots = head.form != PageForm::grey;
      if (answer->dots != dots || answer->width != head.width_px + head.left_pad || answer->height < 1 ||
          answer->height > MAX_HEIGHT_PX) {
        return garbled();
      }
      if (dots) {
        out.dots.width = static_cast<int>(answer->width);
        out.dots.height = static_cast<int>(answer->height);
        out.dots.bytes_per_row = dot_row_bytes(static_cast<int>(answer->width));
        out.dots.packed = std::move(pixels);
      } else {
        out.image.width = static_cast<int>(answer->width);
        out.image.height = static_cast<int>(answer->height);
        out.image.pixels = std::move(pixels);
      }
    }
    return out;
  }

  bool alive() override { return process_->running(); }
  bool stopped() override { return process_->stopped(); }
  void terminate() override { process_->signal_end(); }
  long id() const override { return process_->pid(); }
  void rest() override { process_->release_page_area(); }

 private:
  WorkerOutcome ended(WorkerOutcome::Kind kind) {
    process_->kill();  // reaps it, so how it ended is known
    WorkerOutcome out;
    out.kind = kind;
    out.message = "terminó con " + process_->how_it_ended().value_or("un final desconocido");
    return out;
  }
  // The answer did not come whole: the worker ended, or the limit passed (it is ended then).
  WorkerOutcome unfinished(WorkerProcess::Read r, std::chrono::milliseconds limit) {
    if (r == WorkerProcess::Read::ended) {
      // Gone with the request still unread (killed just before it): it did nothing with it.
      return ended(process_->input_unread() ? WorkerOutcome::Kind::not_taken : WorkerOutcome::Kind::died);
    }
    process_->kill();
    WorkerOutcome out;
    out.kind = WorkerOutcome::Kind::timed_out;
    out.message = "más de " + std::to_string(limit.count() / 1000) + " s";
    return out;
  }
  WorkerOutcome garbled() {
    process_->kill();
    WorkerOutcome out;
    out.kind = WorkerOutcome::Kind::garbled;
    out.message = "respondió algo que no es una respuesta";
    return out;
  }

  std::unique_ptr<WorkerProcess> process_;
};

}  // namespace

std::vector<std::uint8_t> PageBuffers::take(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    last_use_ = Clock::now();
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= size && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != kept_.end()) {
      buffer = std::move(*best);
      kept_.erase(best);
    }
  }
  buffer.clear();
  buffer.reserve(size);
  return buffer;
}

void PageBuffers::keep(std::vector<PageImage>& pages) { keep_buffers(pages, &PageImage::pixels); }

void PageBuffers::keep(std::vector<DotImage>& pages) { keep_buffers(pages, &DotImage::packed); }

template <typename Page, typename Member>
void PageBuffers::keep_buffers(std::vector<Page>& pages, Member member) {
  std::lock_guard lock(mutex_);
  last_use_ = Clock::now();
  std::size_t total = held();
  for (Page& page : pages) {
    std::vector<std::uint8_t> buffer = std::move(page.*member);
    page.*member = {};
    if (buffer.capacity() == 0 || total + buffer.capacity() > max_bytes_) continue;  // freed here
    try {
      kept_.push_back(std::move(buffer));  // left in `buffer`, and freed, when this fails
      total += kept_.back().capacity();
    } catch (const std::bad_alloc&) {
    }
  }
}

void PageBuffers::drop_unused(Clock::time_point now, std::chrono::milliseconds unused) {
  std::vector<std::vector<std::uint8_t>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (kept_.empty() || now - last_use_ < unused) return;
    dropped.swap(kept_);
  }
}

std::optional<PageBuffers::Clock::time_point> PageBuffers::drop_due(std::chrono::milliseconds unused) const {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return std::nullopt;
  return last_use_ + unused;
}

std::size_t PageBuffers::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return held();
}

std::size_t PageBuffers::held() const {
  std::size_t bytes = 0;
  for (const auto& b : kept_) bytes += b.capacity();
  return bytes;
}

// How long a worker waits for work before it hands back the memory its last pages took.
constexpr std::chrono::milliseconds IDLE_BEFORE_RELEASE{2000};

int run_render_worker(int argc, char** argv) {
  const std::uint64_t memory_limit = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : WORKER_MEMORY_LIMIT;
  prepare_worker_process(memory_limit);
  const std::span<std::uint8_t> page_area = open_worker_page_area(argc, argv);
  // Qt's application object first, on this thread, as in the agent.
  const QtApplication qt(QtMode::core);
  // PDFium set up once for all the documents this worker renders.
  const PdfLibrary pdf_library;
  if (!enter_worker_sandbox()) std::fputs("render worker: el aislamiento del sistema no está disponible\n", stderr);
  for (;;) {
    std::array<std::uint8_t, RENDER_REQUEST_SIZE> raw{};
    await_request(IDLE_BEFORE_RELEASE);
    if (!read_stdin(raw)) return 0;  // the agent closed our input: done
    const std::optional<RenderRequest> request = decode_request_head(raw);
    if (!request) return 3;
    std::vector<std::uint8_t> content(request->content_size);
    if (!read_stdin(content)) return 0;
    const Answer answer = render(*request, content);
    content = {};
    if (!send(answer, page_area)) return 0;
  }
}

std::unique_ptr<Worker> process_worker(std::unique_ptr<WorkerProcess> process) {
  return std::make_unique<ProcessWorker>(std::move(process));
}

std::unique_ptr<Worker> start_process_worker(const std::string& program) {
  return process_worker(WorkerProcess::start(program, WORKER_MEMORY_LIMIT));
}

}  // namespace agent
