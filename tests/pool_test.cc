// The render pool's decisions, against fake workers: when it grows and how far, when idle workers
// end, the order of a PDF's pages whatever order the workers finish in, and what a job gets when a
// worker was gone, died, ran over the limit or answered nonsense.
#include "agent/render/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using Kind = WorkerOutcome::Kind;

// What the fake workers do, shared by all of them: a function of the request, run on the calling
// thread, and counts of what happened.
struct Script {
  std::function<WorkerOutcome(const WorkRequest&, int worker)> answer;
  std::mutex mutex;
  std::condition_variable changed;
  int made = 0;           // guarded by mutex
  int alive = 0;          // guarded by mutex
  int running = 0;        // guarded by mutex: requests being worked on now
  int most_running = 0;   // guarded by mutex
  int rested = 0;         // guarded by mutex: rest() calls
  std::vector<int> terminated;  // guarded by mutex: the workers told to end, by number
  std::vector<int> stopped;     // guarded by mutex: the workers the system would tell stopped
  bool fail_to_start = false;
};

WorkerOutcome outcome(Kind kind, RenderStatus status, const std::string& message) {
  WorkerOutcome o;
  o.kind = kind;
  o.status = status;
  o.message = message;
  return o;
}

// A page image that says which page it is: its height is 10 + the page index.
WorkerOutcome page_answer(const WorkRequest& r, int count) {
  WorkerOutcome o;
  o.page_count = count;
  o.image.width = r.width_px;
  o.image.height = 10 + r.page;
  o.image.pixels.assign(static_cast<std::size_t>(o.image.width) * o.image.height, 255);
  return o;
}

class FakeWorker final : public Worker {
 public:
  FakeWorker(Script& s, int number) : s_(s), number_(number) {}
  ~FakeWorker() override {
    std::lock_guard lock(s_.mutex);
    --s_.alive;
    s_.changed.notify_all();
  }
  WorkerOutcome run(const WorkRequest& r, std::chrono::milliseconds) override {
    {
      std::lock_guard lock(s_.mutex);
      s_.most_running = std::max(s_.most_running, ++s_.running);
    }
    WorkerOutcome o = s_.answer(r, number_);
    if (terminated_) o = outcome(Kind::died, RenderStatus::ok, "terminó con la señal 9 (SIGKILL)");
    if (o.kind != Kind::answered) dead_ = true;
    std::lock_guard lock(s_.mutex);
    --s_.running;
    s_.changed.notify_all();
    return o;
  }
  bool alive() override { return !dead_; }
  bool stopped() override {
    std::lock_guard lock(s_.mutex);
    return std::find(s_.stopped.begin(), s_.stopped.end(), number_) != s_.stopped.end();
  }
  void terminate() override {
    terminated_ = true;
    std::lock_guard lock(s_.mutex);
    s_.terminated.push_back(number_);
    s_.changed.notify_all();
  }
  long id() const override { return number_; }
  void rest() override {
    std::lock_guard lock(s_.mutex);
    EXPECT_EQ(0, s_.running) << "rest() while a request runs";
    ++s_.rested;
    s_.changed.notify_all();
  }
  void kill_while_idle() { dead_ = true; }

 private:
  Script& s_;
  int number_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> terminated_{false};
};

WorkerPool::Factory factory(Script& s) {
  return [&s]() -> std::unique_ptr<Worker> {
    std::lock_guard lock(s.mutex);
    if (s.fail_to_start) throw std::runtime_error("no se pudo arrancar");
    ++s.alive;
    return std::make_unique<FakeWorker>(s, s.made++);
  };
}

PoolSettings settings(int max_workers, std::chrono::milliseconds idle_end = 60s) {
  PoolSettings p;
  p.max_workers = max_workers;
  p.idle_end = idle_end;
  return p;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::vector<std::uint8_t> CONTENT = {'%', 'P', 'D', 'F', '-'};

TEST(Pool, StartMakesOneWorkerWithoutWaitingForIt) {
  Script s;
  s.answer = [](const WorkRequest& r, int) { return page_answer(r, 1); };
  WorkerPool pool(factory(s), settings(4));
  EXPECT_EQ(0, pool.counts().workers);
  pool.start();
  EXPECT_TRUE(wait_for([&] { return pool.counts().workers == 1; }));
  // A job uses it: no second worker for one page.
  EXPECT_EQ(1u, pool.pdf_to_images(CONTENT, 96).size());
  EXPECT_EQ(1, pool.counts().started);
}

TEST(Pool, PagesSpreadOverWorkersUpToTheMaximumAndKeepTheirOrder) {
  Script s;
  // Each page takes a while, and later pages finish first.
  s.answer = [](const WorkRequest& r, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60 - 2 * r.page));
    return page_answer(r, 20);
  };
  WorkerPool pool(factory(s), settings(4));
  pool.start();
  const std::vector<PageImage> pages = pool.pdf_to_images(CONTENT, 96);
  ASSERT_EQ(20u, pages.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(10 + i, pages[static_cast<std::size_t>(i)].height) << "page " << i;
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(4, s.made);          // grown to the maximum, no further
  EXPECT_EQ(4, s.most_running);  // and all of them worked at once
}

TEST(Pool, TheOtherPagesStartAsSoonAsTheFirstPagesWorkerToldThePageCount) {
  Script s;
  std::vector<int> asked;  // guarded by s.mutex: the pages asked for, in order
  bool others_before_first = false;
  s.answer = [&](const WorkRequest& r, int) {
    {
      std::lock_guard lock(s.mutex);
      asked.push_back(r.page);
      s.changed.notify_all();
    }
    if (r.page != 0) return page_answer(r, 5);
    // The first page's worker tells the count, then is slow to draw the page: the other four
    // pages are asked for meanwhile.
    EXPECT_TRUE(r.on_page_count != nullptr);
    if (r.on_page_count) r.on_page_count(5);
    std::unique_lock lock(s.mutex);
    others_before_first = s.changed.wait_for(lock, 3s, [&] { return asked.size() == 5; });
    return page_answer(r, 5);
  };
  WorkerPool pool(factory(s), settings(5));
  pool.start();
  const std::vector<PageImage> pages = pool.pdf_to_images(CONTENT, 96);
  ASSERT_EQ(5u, pages.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(10 + i, pages[static_cast<std::size_t>(i)].height) << "page " << i;
  EXPECT_TRUE(others_before_first);
  // A count told early that the page's answer then contradicts is nonsense.
  s.answer = [](const WorkRequest& r, int) {
    if (r.page == 0 && r.on_page_count) r.on_page_count(3);
    return page_answer(r, 4);
  };
  EXPECT_THAT([&] { pool.pdf_to_images(CONTENT, 96); },
              ThrowsMessage<PayloadError>(HasSubstr("número de páginas imposible")));
}

TEST(Pool, AFirstPageThatFailsEndsTheOtherPagesAtOnce) {
  // A document that hangs every worker it reaches: the first page's worker runs over the limit,
  // and the workers already busy with the other pages are ended with it instead of hanging on.
  Script s;
  int started = 0;  // guarded by s.mutex
  s.answer = [&](const WorkRequest& r, int worker) {
    std::unique_lock lock(s.mutex);
    ++started;
    s.changed.notify_all();
    if (r.page == 0) {
      lock.unlock();
      if (r.on_page_count) r.on_page_count(6);
      lock.lock();
      s.changed.wait_for(lock, 3s, [&] { return started == 6; });
      return outcome(Kind::timed_out, RenderStatus::ok, "más de 20 s");
    }
    const bool ended = s.changed.wait_for(lock, 5s, [&] {
      return std::find(s.terminated.begin(), s.terminated.end(), worker) != s.terminated.end();
    });
    return ended ? outcome(Kind::died, RenderStatus::ok, "terminó con la señal 9 (SIGKILL)") : page_answer(r, 6);
  };
  WorkerPool pool(factory(s), settings(6));
  pool.start();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { pool.pdf_to_images(CONTENT, 96); },
              ThrowsMessage<PayloadError>("No se pudo rasterizar la página 1 del PDF: tardó más de 20 s"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(6, started);
  EXPECT_GE(s.terminated.size(), 5u);  // the five busy with pages 2 to 6
}

TEST(Pool, ConcurrentJobsGrowThePoolAndAreAllAnswered) {
  Script s;
  s.answer = [](const WorkRequest& r, int) {
    std::this_thread::sleep_for(30ms);
    return page_answer(r, 1);
  };
  WorkerPool pool(factory(s), settings(3));
  pool.start();
  std::vector<std::future<std::size_t>> jobs;
  for (int j = 0; j < 9; ++j) {
    jobs.push_back(std::async(std::launch::async, [&] { return pool.image_to_images(CONTENT, 96).size(); }));
  }
  for (auto& j : jobs) EXPECT_EQ(1u, j.get());
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(3, s.made);
  EXPECT_EQ(3, s.most_running);
}

TEST(Pool, ExtraIdleWorkersEndAfterTheIdleTimeButOneStays) {
  Script s;
  s.answer = [](const WorkRequest& r, int) {
    std::this_thread::sleep_for(20ms);
    return page_answer(r, 6);
  };
  WorkerPool pool(factory(s), settings(3, 300ms));
  pool.start();
  ASSERT_EQ(6u, pool.pdf_to_images(CONTENT, 96).size());
  EXPECT_EQ(3, pool.counts().workers);
  EXPECT_TRUE(wait_for([&] { return pool.counts().workers == 1; }, 3s)) << pool.counts().workers;
  // The last one stays however long it idles.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(1, pool.counts().workers);
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(1, s.alive);
}

TEST(Pool, AfterATimeOutTheIdleWorkersThatAreStoppedTooAreEnded) {
  // Three workers, all of them stopped; a job waits on the one it got (the pool hands stopped
  // workers work as it always did) until that one runs over the limit: then the idle ones that
  // are stopped too are ended with it, and replaced.
  Script s;
  std::atomic<bool> hang{false};
  s.answer = [&](const WorkRequest& r, int) {
    std::this_thread::sleep_for(30ms);
    if (hang) return outcome(Kind::timed_out, RenderStatus::ok, "más de 20 s");
    return page_answer(r, 1);
  };
  WorkerPool pool(factory(s), settings(3));
  pool.start();
  std::vector<std::future<std::size_t>> jobs;
  for (int j = 0; j < 3; ++j) {
    jobs.push_back(std::async(std::launch::async, [&] { return pool.image_to_images(CONTENT, 96).size(); }));
  }
  for (auto& j : jobs) EXPECT_EQ(1u, j.get());
  ASSERT_TRUE(wait_for([&] { return pool.counts().workers == 3; }));
  {
    std::lock_guard lock(s.mutex);
    s.stopped = {0, 1, 2};
  }
  EXPECT_EQ(1u, pool.image_to_images(CONTENT, 96).size());  // stopped workers still take work
  EXPECT_EQ(0, pool.counts().ended);
  hang = true;
  EXPECT_THAT([&] { pool.image_to_images(CONTENT, 96); }, ThrowsMessage<PayloadError>(HasSubstr("tardó más de 20 s")));
  EXPECT_EQ(3, pool.counts().ended);
  hang = false;
  EXPECT_EQ(1u, pool.image_to_images(CONTENT, 96).size());  // by a new worker
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(4, s.made);
}

TEST(Pool, AWorkerIdleAWhileHandsBackItsPageMemoryOncePerIdlePeriod) {
  Script s;
  s.answer = [](const WorkRequest& r, int) { return page_answer(r, 1); };
  PoolSettings p = settings(1);
  p.rest_after = 200ms;
  WorkerPool pool(factory(s), p);
  pool.start();
  const auto rested = [&] {
    std::lock_guard lock(s.mutex);
    return s.rested;
  };
  EXPECT_TRUE(wait_for([&] { return rested() == 1; }));  // the first worker, idle since its start
  const auto job_done = std::chrono::steady_clock::now();
  EXPECT_EQ(1u, pool.image_to_images(CONTENT, 96).size());
  EXPECT_TRUE(wait_for([&] { return rested() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - job_done, 200ms);
  std::this_thread::sleep_for(600ms);  // no job meanwhile: nothing more to hand back
  EXPECT_EQ(2, rested());
}

PageImage page_of(std::size_t bytes) {
  PageImage page;
  page.width = 1;
  page.height = static_cast<int>(bytes);
  page.pixels.assign(bytes, 7);
  return page;
}

TEST(PageBuffers, TakesTheSmallestKeptBufferThatHoldsTheSizeAndKeepsNoMoreThanItsBound) {
  PageBuffers buffers(3000);
  std::vector<PageImage> pages;
  for (std::size_t bytes : {1000, 400, 700, 2000}) pages.push_back(page_of(bytes));
  std::vector<const std::uint8_t*> memory;
  for (const PageImage& p : pages) memory.push_back(p.pixels.data());
  buffers.keep(pages);
  for (const PageImage& p : pages) EXPECT_TRUE(p.pixels.empty() && p.pixels.capacity() == 0);
  // 1000 + 400 + 700 fit the bound; 2000 more would not, and is freed.
  const std::size_t kept = pages[0].pixels.capacity() + 1000 + 400 + 700;
  EXPECT_EQ(kept, buffers.kept_bytes());

  struct Case {
    std::size_t size;
    const std::uint8_t* memory;  // nullptr: a new buffer
  } cases[] = {
      {500, memory[2]},  // 700 is the smallest that holds 500 (400 does not)
      {500, memory[0]},  // then 1000
      {1001, nullptr},   // none holds it: a new one, and 400 stays
      {1, memory[1]},
      {1, nullptr},
  };
  std::vector<std::vector<std::uint8_t>> taken;  // held, so that no new buffer can take their memory
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<std::uint8_t>& b = taken.emplace_back(buffers.take(c.size));
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), c.size);
    if (c.memory != nullptr) {
      EXPECT_EQ(c.memory, b.data());
    } else {
      EXPECT_TRUE(b.data() != memory[0] && b.data() != memory[1] && b.data() != memory[2]);
    }
  }
  EXPECT_EQ(0u, buffers.kept_bytes());
}

TEST(PageBuffers, KeptBuffersAreFreedOnceUnusedForTheGivenTime) {
  PageBuffers buffers(1 << 20);
  std::vector<PageImage> pages = {page_of(1000)};
  const auto before_keep = PageBuffers::Clock::now();
  buffers.keep(pages);
  buffers.drop_unused(before_keep + 900ms, 1s);
  EXPECT_EQ(1000u, buffers.kept_bytes());
  // A take counts as a use, even one that finds nothing that fits.
  std::this_thread::sleep_for(200ms);
  (void)buffers.take(5000);
  const auto after_take = PageBuffers::Clock::now();
  buffers.drop_unused(before_keep + 1100ms, 1s);
  EXPECT_EQ(1000u, buffers.kept_bytes());
  buffers.drop_unused(after_take + 1s, 1s);
  EXPECT_EQ(0u, buffers.kept_bytes());
}

TEST(Pool, AJobsPagesServeTheNextJobsAndAreFreedWhenUnused) {
  Script s;
  s.answer = [](const WorkRequest& r, int) {
    EXPECT_NE(nullptr, r.buffers);
    WorkerOutcome o;
    o.page_count = 1;
    o.image.width = r.width_px;
    o.image.height = 50;
    const std::size_t bytes = static_cast<std::size_t>(r.width_px) * 50;
    if (r.buffers != nullptr) o.image.pixels = r.buffers->take(bytes);
    o.image.pixels.assign(bytes, static_cast<std::uint8_t>(r.page));
    return o;
  };
  PoolSettings p = settings(1);
  p.rest_after = 300ms;
  WorkerPool pool(factory(s), p);
  std::vector<PageImage> first = pool.image_to_images(CONTENT, 96);
  const std::uint8_t* memory = first[0].pixels.data();
  pool.reuse(first);
  EXPECT_TRUE(first[0].pixels.empty());
  EXPECT_EQ(96u * 50u, pool.kept_page_bytes());
  std::vector<PageImage> second = pool.image_to_images(CONTENT, 96);
  EXPECT_EQ(memory, second[0].pixels.data());
  EXPECT_EQ(0u, pool.kept_page_bytes());
  pool.reuse(second);
  EXPECT_EQ(96u * 50u, pool.kept_page_bytes());
  const auto kept_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return pool.kept_page_bytes() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - kept_at, 300ms);
}

TEST(Pool, AWorkerGoneBeforeTheRequestIsReplacedAndTheJobGoesThrough) {
  Script s;
  std::atomic<int> calls{0};
  s.answer = [&](const WorkRequest& r, int worker) {
    ++calls;
    // The first worker was found gone when the request came.
    if (worker == 0) return outcome(Kind::not_taken, RenderStatus::ok, "terminó con la señal 9");
    return page_answer(r, 1);
  };
  WorkerPool pool(factory(s), settings(2));
  pool.start();
  EXPECT_EQ(1u, pool.image_to_images(CONTENT, 96).size());
  EXPECT_EQ(2, calls.load());
  EXPECT_TRUE(wait_for([&] { return pool.counts().workers == 1; }));
}

TEST(Pool, FaultsOfAWorkerFailTheJobWithTheirCauseAndTheNextJobPrints) {
  struct Case {
    WorkerOutcome fault;
    std::string message;
  };
  const Case cases[] = {
      {outcome(Kind::died, RenderStatus::ok, "terminó con la señal 11 (SIGSEGV)"),
       "No se pudo rasterizar la página 3 del PDF: el proceso que la rasterizaba terminó con la señal 11 "
       "(SIGSEGV)"},
      {outcome(Kind::timed_out, RenderStatus::ok, "más de 20 s"), "No se pudo rasterizar la página 3 del PDF: tardó más de 20 s"},
      {outcome(Kind::garbled, RenderStatus::ok, "respondió algo que no es una respuesta"),
       "No se pudo rasterizar la página 3 del PDF: el proceso que la rasterizaba respondió algo que no es una "
       "respuesta"},
      {outcome(Kind::answered, RenderStatus::out_of_memory, "memoria agotada"),
       "No se pudo rasterizar la página 3 del PDF: necesita más memoria de la permitida (1024 MB)"},
      {outcome(Kind::answered, RenderStatus::payload_error, "La página 3 supera el alto máximo (32000 px)"),
       "La página 3 supera el alto máximo (32000 px)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Script s;
    std::atomic<bool> faulty{true};
    s.answer = [&](const WorkRequest& r, int) {
      if (r.page == 2 && faulty.exchange(false)) return c.fault;
      return page_answer(r, 5);
    };
    WorkerPool pool(factory(s), settings(2));
    pool.start();
    EXPECT_THAT([&] { pool.pdf_to_images(CONTENT, 96); }, ThrowsMessage<PayloadError>(c.message));
    EXPECT_EQ(5u, pool.pdf_to_images(CONTENT, 96).size());
  }
  // A page that the renderer itself fails on is an internal error, as in the agent's own process.
  Script s;
  s.answer = [](const WorkRequest&, int) {
    return outcome(Kind::answered, RenderStatus::internal_error, "no se pudo cargar la página 1 del PDF");
  };
  WorkerPool pool(factory(s), settings(1));
  EXPECT_THAT([&] { pool.pdf_to_images(CONTENT, 96); },
              ThrowsMessage<std::runtime_error>("no se pudo cargar la página 1 del PDF"));
}

TEST(Pool, TheFirstFailingPageInPageOrderIsReported) {
  Script s;
  s.answer = [](const WorkRequest& r, int) {
    // Page 7 fails at once, page 4 only after a while: page 4 is reported.
    if (r.page == 6) return outcome(Kind::answered, RenderStatus::payload_error, "La página 7 supera el alto máximo (32000 px)");
    if (r.page == 3) {
      std::this_thread::sleep_for(100ms);
      return outcome(Kind::answered, RenderStatus::payload_error, "La página 4 supera el alto máximo (32000 px)");
    }
    return page_answer(r, 8);
  };
  WorkerPool pool(factory(s), settings(4));
  EXPECT_THAT([&] { pool.pdf_to_images(CONTENT, 96); },
              ThrowsMessage<PayloadError>("La página 4 supera el alto máximo (32000 px)"));
}

TEST(Pool, AnImpossiblePageCountIsNonsense) {
  for (int count : {0, 21, -1}) {
    SCOPED_TRACE(count);
    Script s;
    s.answer = [count](const WorkRequest& r, int) { return page_answer(r, count); };
    WorkerPool pool(factory(s), settings(2));
    EXPECT_THAT([&] { pool.pdf_to_images(CONTENT, 96); },
                ThrowsMessage<PayloadError>(HasSubstr("número de páginas imposible")));
  }
}

TEST(Pool, StopEndsBusyWorkersAndLaterRequestsFail) {
  Script s;
  std::atomic<bool> release{false};
  s.answer = [&](const WorkRequest& r, int) {
    while (!release) std::this_thread::sleep_for(5ms);
    return page_answer(r, 1);
  };
  WorkerPool pool(factory(s), settings(2));
  pool.start();
  auto job = std::async(std::launch::async, [&] {
    try {
      pool.image_to_images(CONTENT, 96);
      return std::string("printed");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(wait_for([&] { return pool.counts().busy == 1; }));
  std::thread stopper([&] { pool.stop(); });
  // The busy worker is told to end: once its request returns, the job fails.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(s.mutex);
    return !s.terminated.empty();
  }, 60s));
  release = true;
  stopper.join();
  EXPECT_THAT(job.get(), HasSubstr("terminó"));  // "... el proceso que la rasterizaba terminó ..."
  EXPECT_EQ(0, pool.counts().workers);
  EXPECT_THAT([&] { pool.image_to_images(CONTENT, 96); }, ThrowsMessage<std::runtime_error>("el agente se está deteniendo"));
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(0, s.alive);
}

TEST(Pool, WorkersThatCantStartFailTheJobInsteadOfHangingIt) {
  Script s;
  s.fail_to_start = true;
  s.answer = [](const WorkRequest& r, int) { return page_answer(r, 1); };
  WorkerPool pool(factory(s), settings(2));
  pool.start();
  EXPECT_THAT([&] { pool.image_to_images(CONTENT, 96); },
              ThrowsMessage<std::runtime_error>(HasSubstr("no se pudo iniciar un proceso de render")));
}

}  // namespace
}  // namespace agent
