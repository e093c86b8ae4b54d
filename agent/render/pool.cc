#include "agent/render/pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "agent/image/dots.h"
#include "agent/os/log.h"
#include "agent/os/subprocess.h"

namespace agent {

namespace {

constexpr const char* LOGGER = "agent.render";

[[noreturn]] void stopping() { throw std::runtime_error("el agente se está deteniendo"); }

// What a failed outcome means for the job: the exception its caller gets. `prefix` names what was
// being made ("No se pudo rasterizar la página 3 del PDF: "); `page` is counted from 1.
[[noreturn]] void fail(const WorkerOutcome& o, const std::string& prefix, int page) {
  std::string cause;
  switch (o.kind) {
    case WorkerOutcome::Kind::answered:
      switch (o.status) {
        case RenderStatus::payload_error: throw PayloadError(o.message);
        case RenderStatus::internal_error: throw std::runtime_error(o.message);
        case RenderStatus::out_of_memory:
          cause = "necesita más memoria de la permitida (" + std::to_string(WORKER_MEMORY_LIMIT >> 20) + " MB)";
          break;
        case RenderStatus::ok: throw std::logic_error("not a failure");
        case RenderStatus::counted: throw std::logic_error("not an answer of its own");
      }
      break;
    case WorkerOutcome::Kind::not_taken:
      cause = "no hubo un proceso de render que la tomara (" + o.message + ")";
      break;
    case WorkerOutcome::Kind::died:
      cause = "el proceso que la rasterizaba " + o.message;
      break;
    case WorkerOutcome::Kind::timed_out:
      cause = "tardó " + o.message;
      break;
    case WorkerOutcome::Kind::garbled:
      cause = "el proceso que la rasterizaba " + o.message;
      break;
  }
  log_error(LOGGER, "Fallo del proceso de render en la página " + std::to_string(page) + ": " + cause +
                        "; se reemplaza el proceso");
  throw PayloadError(prefix + cause);
}

bool failed(const WorkerOutcome& o) {
  return o.kind != WorkerOutcome::Kind::answered || o.status != RenderStatus::ok;
}

std::string pdf_prefix(int index) {
  return "No se pudo rasterizar la página " + std::to_string(index + 1) + " del PDF: ";
}

}  // namespace

WorkerPool::WorkerPool(Factory factory, PoolSettings settings)
    : factory_(std::move(factory)), settings_(settings), buffers_(settings.kept_page_bytes) {
  settings_.max_workers = std::max(1, settings_.max_workers);
  settings_.attempts = std::max(1, settings_.attempts);
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start() {
  std::lock_guard lock(mutex_);
  if (keeper_.joinable() || stopped_) return;
  keeper_ = std::thread([this] { housekeeping(); });
}

void WorkerPool::stop() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (Worker* w : busy_) w->terminate();  // their jobs see them end
    idle.swap(idle_);
    ended_ += static_cast<int>(idle.size());
  }
  changed_.notify_all();
  idle.clear();  // ends and reaps each
  if (keeper_.joinable()) keeper_.join();
  // The busy workers were told to end; the threads that used them hand them back and reap them.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(3), [this] { return busy_.empty() && starting_ == 0; });
}

std::unique_ptr<Worker> WorkerPool::acquire() {
  std::unique_lock lock(mutex_);
  if (!keeper_.joinable() && !stopped_) keeper_ = std::thread([this] { housekeeping(); });
  ++waiting_;
  const int failures_before = start_failures_;
  struct Waiting {
    int& count;
    ~Waiting() { --count; }
  } waiting{waiting_};
  for (;;) {
    if (stopped_) stopping();
    while (!idle_.empty()) {
      std::unique_ptr<Worker> w = std::move(idle_.back().worker);
      idle_.pop_back();
      if (w->alive()) {
        busy_.push_back(w.get());
        return w;
      }
      ++ended_;  // died while idle: dropped here, and another one made when needed
      lock.unlock();
      w.reset();
      lock.lock();
      if (stopped_) stopping();
    }
    // None free: the keeper makes another one if the pool may grow (workers are started by the
    // keeper's thread alone, since on Linux a worker ends with the thread that started it).
    if (start_failures_ != failures_before && idle_.empty() && busy_.empty() && starting_ == 0) {
      throw std::runtime_error("no se pudo iniciar un proceso de render: " + start_error_);
    }
    nudged_ = true;
    changed_.notify_all();
    changed_.wait(lock);
  }
}

void WorkerPool::release(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard lock(mutex_);
    std::erase(busy_, worker.get());
    if (!stopped_) {
      idle_.push_back({std::move(worker), std::chrono::steady_clock::now()});
      nudged_ = true;  // the keeper learns when this one falls due
    } else {
      ++ended_;
    }
  }
  changed_.notify_all();
  worker.reset();  // when stopped: ends it here, outside the lock
}

void WorkerPool::discard(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard lock(mutex_);
    std::erase(busy_, worker.get());
    ++ended_;
    nudged_ = true;  // the keeper makes a replacement when none is left
  }
  worker->terminate();
  worker.reset();
  changed_.notify_all();
}

void WorkerPool::Flight::abandon() {
  std::lock_guard lock(mutex);
  abandoned = true;
  for (Worker* w : workers) w->terminate();
}

void WorkerPool::end_stopped_idle_workers() {
  // A worker that ran over the limit may have been stopped with others (a debugger, a frozen
  // session): idle ones that are stopped too would hold the next jobs to the limit as well.
  std::vector<std::unique_ptr<Worker>> to_end;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->worker->stopped()) {
        to_end.push_back(std::move(it->worker));
        it = idle_.erase(it);
        ++ended_;
      } else {
        ++it;
      }
    }
    nudged_ = true;  // the keeper makes a replacement when none is left
  }
  changed_.notify_all();
  to_end.clear();  // ends and reaps each
}

WorkerOutcome WorkerPool::run(WorkRequest request, Flight* flight) {
  request.buffers = &buffers_;
  WorkerOutcome outcome;
  for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
    std::unique_ptr<Worker> worker = acquire();
    if (flight != nullptr) {
      std::lock_guard lock(flight->mutex);
      if (flight->abandoned) {
        release(std::move(worker));
        outcome.kind = WorkerOutcome::Kind::not_taken;
        outcome.message = "el trabajo ya había fallado";
        return outcome;
      }
      flight->workers.push_back(worker.get());
    }
    outcome = worker->run(request, settings_.page_limit);
    if (flight != nullptr) {
      std::lock_guard lock(flight->mutex);
      std::erase(flight->workers, worker.get());
    }
    if (outcome.kind == WorkerOutcome::Kind::answered) {
      release(std::move(worker));
      return outcome;
    }
    discard(std::move(worker));
    if (outcome.kind == WorkerOutcome::Kind::timed_out) end_stopped_idle_workers();
    // A worker that was gone before it took the request did nothing: another one takes it.
    if (outcome.kind != WorkerOutcome::Kind::not_taken) return outcome;
  }
  return outcome;
}

std::chrono::steady_clock::time_point WorkerPool::next_due() const {
  auto due = std::chrono::steady_clock::now() + DEAD_LOOK;
  const int total = static_cast<int>(idle_.size() + busy_.size()) + starting_;
  for (const Idle& i : idle_) {
    if (total > 1) due = std::min(due, i.since + settings_.idle_end);
    if (!i.rested) due = std::min(due, i.since + settings_.rest_after);
  }
  if (const auto drop = buffers_.drop_due(settings_.rest_after)) due = std::min(due, *drop);
  return due;
}

void WorkerPool::housekeeping() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    nudged_ = false;
    // Idle workers that died are dropped, and extra ones idle for idle_end are ended: the most
    // recently used stays when no other is left.
    std::vector<std::unique_ptr<Worker>> to_end;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      const int total = static_cast<int>(idle_.size() + busy_.size()) + starting_;
      if (!it->worker->alive() || (total > 1 && now - it->since >= settings_.idle_end)) {
        to_end.push_back(std::move(it->worker));
        it = idle_.erase(it);
        ++ended_;
      } else {
        ++it;
      }
    }
    // Workers idle a while hand back the memory their last pages took. Here, under the lock, so
    // that none is taken for a job meanwhile.
    for (Idle& i : idle_) {
      if (!i.rested && now - i.since >= settings_.rest_after) {
        i.rested = true;
        i.worker->rest();
      }
    }
    // One worker always ready (the first after start(), a replacement after a fault), and one
    // more for each request that waits while the pool may grow.
    const int total = static_cast<int>(idle_.size() + busy_.size()) + starting_;
    const int wanted = std::max(total == 0 ? 1 : 0, std::min(waiting_ - starting_ - static_cast<int>(idle_.size()),
                                                            settings_.max_workers - total));
    if (wanted <= 0) {
      lock.unlock();
      to_end.clear();
      buffers_.drop_unused(now, settings_.rest_after);
      lock.lock();
      // Asleep until the next thing falls due (a worker to end or to rest, kept pages to free), a
      // job or a stop nudges it, or DEAD_LOOK has gone by: a worker that dies while idle is seen
      // no later than that.
      changed_.wait_until(lock, next_due(), [this] { return stopped_ || nudged_; });
      continue;
    }
    ++starting_;
    lock.unlock();
    to_end.clear();
    std::unique_ptr<Worker> w;
    std::string error;
    try {
      w = factory_();
    } catch (const std::exception& e) {
      error = e.what();
      log_error(LOGGER, "No se pudo iniciar un proceso de render: " + error);
    }
    lock.lock();
    --starting_;
    if (w) {
      ++started_;
      if (stopped_) {
        ++ended_;
        lock.unlock();
        w.reset();
        lock.lock();
      } else {
        idle_.push_back({std::move(w), std::chrono::steady_clock::now()});
      }
      changed_.notify_all();
    } else {
      ++start_failures_;
      start_error_ = error;
      changed_.notify_all();
      if (!stopped_) changed_.wait_for(lock, std::chrono::seconds(1));  // not again at once
    }
  }
}

std::vector<WorkerOutcome> WorkerPool::pdf_pages(std::span<const std::uint8_t> pdf_bytes, int width_px,
                                                 const std::optional<DotRule>& dots) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  // The first page's worker tells the page count (and the document's faults) before it draws the
  // page: the other pages then go to other workers at once, while the first is still drawn, and
  // their order is kept.
  int count = 0;
  std::vector<WorkerOutcome> outcomes;
  std::vector<std::exception_ptr> errors;
  std::atomic<int> next{1};
  Flight flight;
  const auto render_pages = [&] {
    for (int i = next++; i < count; i = next++) {
      try {
        outcomes[static_cast<std::size_t>(i)] =
            run({RenderKind::pdf_page, width_px, i, pdf_bytes, {}, nullptr, dots}, &flight);
      } catch (...) {
        errors[static_cast<std::size_t>(i)] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  struct Joined {  // every path out of here, a failure of the first page's included
    std::vector<std::thread>& threads;
    std::atomic<int>& next;
    ~Joined() {
      next = MAX_PAGES;  // no page is started after this
      for (std::thread& t : threads) t.join();
    }
  } joined{helpers, next};
  const auto start_pages = [&](int n) {
    if (count != 0 || n < 1 || n > MAX_PAGES) return;  // an impossible count fails below
    count = n;
    outcomes.resize(static_cast<std::size_t>(n));
    errors.resize(static_cast<std::size_t>(n));
    // This thread takes pages too once the first one is done: one worker each, up to the pool's.
    const int extra = std::min(n - 1, settings_.max_workers - 1);
    try {
      for (int t = 0; t < extra; ++t) helpers.emplace_back(render_pages);
    } catch (const std::system_error&) {
      // No more threads now: the pages left are taken by those there are.
    }
  };

  WorkerOutcome first = run({RenderKind::pdf_page, width_px, 0, pdf_bytes, start_pages, nullptr, dots});
  if (failed(first)) {
    // The job fails with the first page's cause: the other pages are of no use, and a document
    // that hangs or kills one worker would do the same to the others.
    flight.abandon();
    fail(first, pdf_prefix(0), 1);
  }
  if (count == 0) start_pages(first.page_count);  // a worker that answered without telling first
  if (first.page_count < 1 || first.page_count > MAX_PAGES || first.page_count != count) {
    first.kind = WorkerOutcome::Kind::garbled;
    first.message = "respondió un número de páginas imposible (" + std::to_string(first.page_count) + ")";
    fail(first, pdf_prefix(0), 1);
  }
  outcomes[0] = std::move(first);
  render_pages();
  for (std::thread& t : helpers) t.join();
  helpers.clear();

  for (int i = 0; i < count; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (errors[k]) std::rethrow_exception(errors[k]);
    if (failed(outcomes[k])) fail(outcomes[k], pdf_prefix(i), i + 1);
    PdfPage page;
    page.rendered_width = outcomes[k].rendered_width;
    page.rendered_height = outcomes[k].rendered_height;
    page.scale = outcomes[k].scale;
    log_pdf_page(i, page);
  }
  return outcomes;
}

WorkerOutcome WorkerPool::image_page(std::span<const std::uint8_t> data, int width_px, const std::optional<DotRule>& dots) {
  if (width_px < 1) throw std::invalid_argument("width_px must be at least 1");
  WorkerOutcome outcome = run({RenderKind::image, width_px, 0, data, {}, nullptr, dots});
  if (failed(outcome)) fail(outcome, "No se pudo abrir la imagen: ", 1);
  return outcome;
}

std::vector<PageImage> WorkerPool::pdf_to_images(std::span<const std::uint8_t> pdf_bytes, int width_px) {
  std::vector<PageImage> pages;
  for (WorkerOutcome& o : pdf_pages(pdf_bytes, width_px, std::nullopt)) pages.push_back(std::move(o.image));
  return pages;
}

namespace {

// Whether a worker can hand the page back as dots: the page and its margin within the widest page
// on the wire (the settings keep them there). Wider ones come back grey and are reduced here.
bool dots_fit_the_wire(int width_px, const DotRule& rule) {
  return static_cast<long long>(width_px) + std::max(rule.left_pad, 0) <= MAX_WIRE_WIDTH;
}

}  // namespace

std::vector<DotImage> WorkerPool::pdf_to_dots(std::span<const std::uint8_t> pdf_bytes, int width_px, const DotRule& rule) {
  if (!dots_fit_the_wire(width_px, rule)) return Renderer::pdf_to_dots(pdf_bytes, width_px, rule);
  std::vector<DotImage> pages;
  for (WorkerOutcome& o : pdf_pages(pdf_bytes, width_px, rule)) pages.push_back(std::move(o.dots));
  return pages;
}

std::vector<PageImage> WorkerPool::image_to_images(std::span<const std::uint8_t> data, int width_px) {
  std::vector<PageImage> pages;
  pages.push_back(std::move(image_page(data, width_px, std::nullopt).image));
  return pages;
}

std::vector<DotImage> WorkerPool::image_to_dots(std::span<const std::uint8_t> data, int width_px, const DotRule& rule) {
  if (!dots_fit_the_wire(width_px, rule)) return Renderer::image_to_dots(data, width_px, rule);
  std::vector<DotImage> pages;
  pages.push_back(std::move(image_page(data, width_px, rule).dots));
  return pages;
}

void WorkerPool::reuse(std::vector<PageImage>& pages) {
  buffers_.keep(pages);
  pages_kept();
}

void WorkerPool::reuse(std::vector<DotImage>& pages) {
  buffers_.keep(pages);
  pages_kept();
}

void WorkerPool::pages_kept() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;  // the keeper learns when the kept pages fall due
  }
  changed_.notify_all();
}

WorkerPool::Counts WorkerPool::counts() const {
  std::lock_guard lock(mutex_);
  Counts c;
  c.workers = static_cast<int>(idle_.size() + busy_.size());
  c.busy = static_cast<int>(busy_.size());
  c.started = started_;
  c.ended = ended_;
  return c;
}

std::vector<long> WorkerPool::worker_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<long> ids;
  for (const Idle& i : idle_) ids.push_back(i.worker->id());
  for (const Worker* w : busy_) ids.push_back(w->id());
  return ids;
}

}  // namespace agent
