#pragma once
// Where page images are made. The agent makes them in a pool of render workers, so that a PDF or
// an image that crashes or hangs a decoder costs one job and not the agent, and the pages of one
// PDF render in parallel; tools and tests may make them in their own process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/render/render.h"
#include "agent/render/renderer.h"
#include "agent/render/worker.h"

namespace agent {

struct PoolSettings {
  int max_workers = 8;                            // min(cores, 8) in the agent
  std::chrono::milliseconds idle_end{60000};      // extra workers idle this long are ended
  std::chrono::milliseconds page_limit{20000};    // the longest one page (or image) may take
  int attempts = 3;                               // workers tried for a request none could take
  std::chrono::milliseconds rest_after{2000};     // idle workers hand back their page memory, and
                                                  // the pool the page buffers kept for jobs
  std::size_t kept_page_bytes = 32u << 20;        // the most the pool keeps of finished jobs' pages
};

// The workers: one started in the background by start(), more made when requests queue, up to
// max_workers, and the extra ones ended after idle_end without work. A worker that dies, runs over
// the page limit or answers nonsense is ended and replaced, and the job it worked for fails with
// a clear message and one ERROR line in the log. Callable from any thread.
class WorkerPool final : public Renderer {
 public:
  using Factory = std::function<std::unique_ptr<Worker>()>;
  WorkerPool(Factory factory, PoolSettings settings);
  ~WorkerPool() override;  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the first worker on a thread of its own and returns at once (a first request would
  // start it otherwise).
  void start();
  // Ends every worker, the busy ones too (their jobs fail); later requests fail at once.
  void stop();

  std::vector<PageImage> pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px) override;
  std::vector<PageImage> image_to_images(std::span<const std::uint8_t> data, int width_px) override;
  // Each page is reduced to its dots by the worker that draws it: an eighth of the grey page
  // comes back.
  std::vector<DotImage> pdf_to_dots(std::span<const std::uint8_t> pdf_bytes, int width_px, const DotRule& rule) override;
  std::vector<DotImage> image_to_dots(std::span<const std::uint8_t> data, int width_px, const DotRule& rule) override;
  void reuse(std::vector<PageImage>& pages) override;
  void reuse(std::vector<DotImage>& pages) override;

  struct Counts {
    int workers = 0;   // running now, idle and busy
    int busy = 0;
    int started = 0;   // since the pool was made
    int ended = 0;     // ended after a fault, for idleness or by stop()
  };
  Counts counts() const;
  // The ids of the workers running now.
  std::vector<long> worker_ids() const;
  // The bytes of page memory kept for the next jobs.
  std::size_t kept_page_bytes() const { return buffers_.kept_bytes(); }

 private:
  struct Idle {
    std::unique_ptr<Worker> worker;
    std::chrono::steady_clock::time_point since;
    bool rested = false;  // rest() called since it went idle
  };
  // The workers busy with one job's pages, so that a job whose first page failed can end the rest
  // at once instead of letting each run to the page limit.
  struct Flight {
    std::mutex mutex;
    std::vector<Worker*> workers;  // guarded by mutex
    bool abandoned = false;        // guarded by mutex
    void abandon();
  };
  std::unique_ptr<Worker> acquire();
  void release(std::unique_ptr<Worker> worker);
  void discard(std::unique_ptr<Worker> worker);
  void end_stopped_idle_workers();
  WorkerOutcome run(WorkRequest request, Flight* flight = nullptr);
  // Every page of the PDF, or of the image, answered ok, in order; throws the first failure.
  std::vector<WorkerOutcome> pdf_pages(std::span<const std::uint8_t> pdf_bytes, int width_px,
                                       const std::optional<DotRule>& dots);
  WorkerOutcome image_page(std::span<const std::uint8_t> data, int width_px, const std::optional<DotRule>& dots);
  void housekeeping();
  // When the keeper next has something to do of its own; called under mutex_.
  std::chrono::steady_clock::time_point next_due() const;
  // Tells the keeper that pages were kept for the next job.
  void pages_kept();
  // The longest the keeper sleeps while idle, which bounds how long a worker that died while idle
  // goes unseen.
  static constexpr std::chrono::seconds DEAD_LOOK{2};

  Factory factory_;
  PoolSettings settings_;
  PageBuffers buffers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;      // guarded by mutex_; the most recently used last
  std::vector<Worker*> busy_;   // guarded by mutex_
  int starting_ = 0;            // guarded by mutex_: being made, counted as workers
  int waiting_ = 0;             // guarded by mutex_: requests waiting for a worker
  int start_failures_ = 0;      // guarded by mutex_
  std::string start_error_;     // guarded by mutex_: why the last start failed
  int started_ = 0;             // guarded by mutex_
  int ended_ = 0;               // guarded by mutex_
  bool stopped_ = false;        // guarded by mutex_
  bool nudged_ = false;         // guarded by mutex_: the keeper has something to do
  std::thread keeper_;
};

}  // namespace agent
