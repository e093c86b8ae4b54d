#pragma once
// A render worker, from both ends: the worker mode of the agent's program, which decodes and
// rasterises untrusted content (PDF pages, image files) in a process of its own, and the agent's
// side of one such process, which hands it a request and takes back the page image.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/render/render.h"
#include "agent/render/wire.h"

namespace agent {

class WorkerProcess;  // subprocess.h

// The worker mode: reads requests on standard input and answers each on standard output until
// the input ends. `argv[2]` is the memory limit in bytes. Returns the process exit status.
int run_render_worker(int argc, char** argv);

// What became of one request handed to a worker.
struct WorkerOutcome {
  enum class Kind {
    answered,   // the worker answered: see status
    not_taken,  // the worker was gone before it could take the request (nothing was done)
    died,       // it ended while it worked on the request
    timed_out,  // it took longer than the limit (and was ended)
    garbled,    // it answered something that is no answer (and was ended)
  } kind = Kind::answered;
  RenderStatus status = RenderStatus::ok;
  std::string message;  // answered and failed: the worker's message; otherwise how it ended
  int page_count = 0;   // pdf_page
  PageImage image;      // answered ok, grey asked for
  DotImage dots;        // answered ok, dots asked for
  int rendered_width = 0, rendered_height = 0;
  double scale = 0;
};

// Page memory kept from one job for the next. A page image is a megabyte or more, which the C
// library maps afresh for each job and the system then zeroes a page at a time as it is first
// written: on a virtual machine that costs more than copying the image. The buffers of a job's
// pages are kept here for the next job's, and handed back to the system once none has been used
// for a while. Callable from any thread.
class PageBuffers {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PageBuffers(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  // An empty buffer that holds `size` bytes without growing: the smallest kept one that does, else
  // a new one.
  std::vector<std::uint8_t> take(std::size_t size);
  // Keeps the pixel buffers of `pages`, which are left without pixels, as long as all the kept
  // buffers together hold at most max_bytes; the others are freed.
  void keep(std::vector<PageImage>& pages);
  // The same for pages reduced to dots.
  void keep(std::vector<DotImage>& pages);
  // Frees the kept buffers when none was kept or taken since `unused` before `now`.
  void drop_unused(Clock::time_point now, std::chrono::milliseconds unused);
  // When drop_unused would free the kept buffers, if nothing is kept or taken meanwhile; nothing
  // when none is kept.
  std::optional<Clock::time_point> drop_due(std::chrono::milliseconds unused) const;
  // What the kept buffers hold, in bytes.
  std::size_t kept_bytes() const;

 private:
  std::size_t held() const;  // the kept buffers' bytes; called under mutex_
  template <typename Page, typename Member>
  void keep_buffers(std::vector<Page>& pages, Member member);

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;  // guarded by mutex_
  Clock::time_point last_use_;                   // guarded by mutex_
};

struct WorkRequest {
  RenderKind kind = RenderKind::pdf_page;
  int width_px = 0;
  int page = 0;
  std::span<const std::uint8_t> content;
  // pdf_page, when set: called with the document's page count (as the worker says it, unchecked)
  // as soon as the worker has opened the document, while the page is still being drawn.
  std::function<void(int page_count)> on_page_count;
  // Where the page's memory comes from, when set.
  PageBuffers* buffers = nullptr;
  // pdf_page and image, when set: the page comes back as its dots by this rule, not grey.
  std::optional<DotRule> dots = std::nullopt;
};

// One worker as the pool sees it.
class Worker {
 public:
  virtual ~Worker() = default;
  // Hands the request over and waits at most `limit` for its answer. Throws nothing.
  virtual WorkerOutcome run(const WorkRequest& request, std::chrono::milliseconds limit) = 0;
  // False once the worker has ended (it died, or was ended after a fault).
  virtual bool alive() = 0;
  // True when the system has seen it stopped (it takes no work until it is continued).
  virtual bool stopped() { return false; }
  // Ends the worker now, from any thread: a run() in progress then comes back as `died`.
  virtual void terminate() = 0;
  // The worker's process id, for the log and the tests.
  virtual long id() const = 0;
  // Called by the pool for a worker idle a while: hands back the memory it holds for pages.
  virtual void rest() {}
};

// A worker process running `program` in its worker mode. Throws std::system_error when it can't
// be started.
std::unique_ptr<Worker> start_process_worker(const std::string& program);
// The agent's side of a worker over `process`, which speaks the worker's side of the wire: what
// start_process_worker makes of the process it starts. It trusts nothing the process says.
std::unique_ptr<Worker> process_worker(std::unique_ptr<WorkerProcess> process);

}  // namespace agent
