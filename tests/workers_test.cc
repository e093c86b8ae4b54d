// Render workers from the outside: the real executable renders PDFs and images in worker
// processes, survives workers that are killed, stopped or run out of memory, keeps a long PDF's
// pages in order, leaves no worker behind when it stops, and its workers can't do what their
// sandbox forbids.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>

#include "agent/print/escpos.h"
#include "agent/jobs/jobs.h"
#include "agent/render/pool.h"
#include "agent/render/render.h"
#include "agent/os/subprocess.h"
#include "agent/render/wire.h"
#include "tests/build_paths.h"
#include "tests/job_fixtures.h"
#include "tests/test_util.h"

extern char** environ;

namespace agent {
namespace {

namespace fs = std::filesystem;
using fixtures::AgentProcess;
using fixtures::HttpAnswer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The render workers of the agent: its children started with the worker argument.
std::vector<pid_t> workers_of(pid_t agent) {
  std::vector<pid_t> found;
  for (const test::ChildProcess& child : test::children_of(agent))
    if (child.state != "Z" && child.cmdline.find("--render-worker") != std::string::npos) found.push_back(child.pid);
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Printing {
  AgentProcess agent;
  test::TempDir out;
  Printing() {
    const HttpAnswer a = fixtures::post_json(agent.port(), "/config", {{"impresora", "file://" + ticket().string()}});
    if (a.status != 200) throw std::runtime_error("config: " + a.body);
  }
  fs::path ticket() const { return out.path / "ticket.bin"; }
  HttpAnswer print(const fixtures::Bytes& content) const {
    return fixtures::post_json(agent.port(), "/imprimir", {{"archivo", fixtures::base64(content)}});
  }
  std::string error(const HttpAnswer& a) const { return a.json().value("error", a.body); }
};

// A one-page receipt, and a picture.
fixtures::Bytes receipt() { return fixtures::make_pdf({{288, 200, {{10, 10, 100, 50, 0}}}}); }
fixtures::Bytes picture() { return fixtures::make_png(192, 100, {{0, 0, 96, 100}}); }

TEST(Workers, PdfsAndImagesAreRenderedByAWorkerNotByTheAgent) {
  Printing p;
  ASSERT_TRUE(eventually([&] { return !workers_of(p.agent.pid()).empty(); }));
  for (const auto& [kind, content] : std::vector<std::pair<std::string, fixtures::Bytes>>{
           {"pdf", receipt()}, {"image", picture()}}) {
    SCOPED_TRACE(kind);
    // With every worker stopped the job waits; the agent does not render it itself.
    const std::vector<pid_t> workers = workers_of(p.agent.pid());
    for (pid_t w : workers) ::kill(w, SIGSTOP);
    const fixtures::Bytes& bytes = content;  // clang before 16 captures no structured binding
    auto job = std::async(std::launch::async, [&] { return p.print(bytes); });
    EXPECT_EQ(std::future_status::timeout, job.wait_for(1500ms));
    for (pid_t w : workers) ::kill(w, SIGCONT);
    ASSERT_EQ(std::future_status::ready, job.wait_for(15s));
    const HttpAnswer a = job.get();
    EXPECT_EQ(200, a.status) << a.body;
    EXPECT_EQ(kind, a.json()["tipo"]);
  }
  // The image decoders were loaded by the workers, never by the agent.
  const std::string maps = test::read_file("/proc/" + std::to_string(p.agent.pid()) + "/maps");
  EXPECT_THAT(maps, Not(HasSubstr("imageformats")));
}

TEST(Workers, EveryWorkerKilledBeforeAJobStillPrints) {
  Printing p;
  ASSERT_TRUE(eventually([&] { return !workers_of(p.agent.pid()).empty(); }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (pid_t w : workers_of(p.agent.pid())) ::kill(w, SIGKILL);
    ASSERT_TRUE(eventually([&] { return workers_of(p.agent.pid()).empty() || round > 0; }, 5s));
    const HttpAnswer a = p.print(round % 2 == 0 ? receipt() : picture());
    EXPECT_EQ(200, a.status) << a.body;
    EXPECT_TRUE(decode_raster_preview(test::read_bytes(p.ticket())).has_value());
  }
  EXPECT_THAT(p.agent.log_text(), Not(HasSubstr("ERROR")));
}

TEST(Workers, AWorkerKilledWithItsRequestUnreadDidNotTakeIt) {
  // Stopped before it could read, handed a request, then killed: the request was never taken, so
  // the pool may give it to another worker instead of failing the job.
  const std::unique_ptr<Worker> worker = start_process_worker(agent::test::agent_exe());
  const auto pid = static_cast<pid_t>(worker->id());
  ASSERT_EQ(0, ::kill(pid, SIGSTOP));
  std::thread killer([pid] {
    std::this_thread::sleep_for(300ms);
    ::kill(pid, SIGKILL);
  });
  const fixtures::Bytes content = picture();
  const WorkerOutcome o = worker->run({RenderKind::image, 96, 0, content, {}}, 10s);
  killer.join();
  EXPECT_EQ(WorkerOutcome::Kind::not_taken, o.kind) << o.message;
  EXPECT_THAT(o.message, HasSubstr("SIGKILL"));
}

TEST(Workers, TheWorkerTellsThePageCountBeforeThePageOnlyWhenThereAreOtherPages) {
  // Asked for a PDF's first page, the worker tells the count while it draws, so that the other
  // pages can start; a one-page document has none to start, and its answer alone tells the count.
  const std::unique_ptr<Worker> worker = start_process_worker(agent::test::agent_exe());
  for (const int pages : {1, 3}) {
    SCOPED_TRACE(std::to_string(pages) + " pages");
    const fixtures::Bytes pdf = fixtures::make_pdf(std::vector<fixtures::PdfPage>(pages, {288, 100, {{10, 10, 40, 80, 0}}}));
    std::vector<int> told;
    const WorkerOutcome o =
        worker->run({RenderKind::pdf_page, 576, 0, pdf, [&](int count) { told.push_back(count); }}, 10s);
    ASSERT_EQ(WorkerOutcome::Kind::answered, o.kind) << o.message;
    EXPECT_EQ(pages, o.page_count);
    EXPECT_EQ(pages == 1 ? std::vector<int>{} : std::vector<int>{pages}, told);
  }
}

// A PDF whose pages take seconds each to draw, even on a fast core: each of its four pages
// (32000 rows at 576 dots) is painted over 400 times, so that a stop 100 ms after the job is sent
// comes while the workers draw it.
fixtures::Bytes slow_pdf() {
  std::vector<fixtures::PdfPage> pages(4, {72, 4000, {}});
  for (std::size_t i = 0; i < pages.size(); ++i)
    for (int layer = 0; layer < 400; ++layer)
      pages[i].rects.push_back({0, double(i) * 100 + layer, 72, 3000, 0.2 + 0.6 * (layer % 2)});
  return fixtures::make_pdf(pages);
}

TEST(Workers, AWorkerStoppedWhileItRendersCostsOneJobAndTheAgentServesMeanwhile) {
  Printing p;
  ASSERT_TRUE(eventually([&] { return !workers_of(p.agent.pid()).empty(); }));
  // Stopped right after it has taken the job: the page limit ends it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    for (pid_t w : workers_of(p.agent.pid())) ::kill(w, SIGSTOP);
  });
  const auto started = Clock::now();
  std::vector<pid_t> stopped;
  auto job = std::async(std::launch::async, [&] {
    return p.print(slow_pdf());
  });
  stopper.join();
  // The status route answers while the job waits for its worker.
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(200, fixtures::http(p.agent.port(), "GET", "/estado").status);
    EXPECT_LT(Clock::now() - t0, 1s);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(std::future_status::ready, job.wait_for(40s));
  const HttpAnswer a = job.get();
  EXPECT_EQ(400, a.status) << a.body;
  EXPECT_THAT(p.error(a), ::testing::MatchesRegex("No se pudo rasterizar la página [1-4] del PDF: tardó más de 20 s"))
      << p.agent.log_text();
  EXPECT_GE(Clock::now() - started, 20s);
  EXPECT_THAT(p.agent.log_text(), HasSubstr("ERROR   agent.render: Fallo del proceso de render en la página "));
  // The stopped worker was ended and replaced: the next job prints.
  const HttpAnswer next = p.print(picture());
  EXPECT_EQ(200, next.status) << next.body;
}

// A page at the 32000-row limit holding 24 full-page pictures of 576 x 32000: PDFium keeps each
// one decoded (55 MB) while it draws the page, past a worker's memory limit.
fixtures::Bytes memory_eater() {
  constexpr int N = 24;
  std::string resources, content;
  for (int i = 0; i < N; ++i) {
    resources += "/Im" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R ";
    content += "q 72 0 0 4000 0 0 cm /Im" + std::to_string(i) + " Do Q ";
  }
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 4000] /Contents 4 0 R /Resources << /XObject << " +
          resources + ">> >> >>",
      render_fixtures::pdf_stream(content),
  };
  for (int i = 0; i < N; ++i) {
    // 576 x 32000 RGB of one grey: 55 MB that deflate to some 50 kB.
    const QByteArray raw(576 * 3 * 32000, static_cast<char>(10 * i));
    const QByteArray packed = qCompress(raw, 9);
    const std::string data(packed.constData() + 4, static_cast<std::size_t>(packed.size() - 4));  // qCompress's length first
    objects.push_back(render_fixtures::pdf_stream(
        data, "/Type /XObject /Subtype /Image /Width 576 /Height 32000 /ColorSpace /DeviceRGB "
              "/BitsPerComponent 8 /Filter /FlateDecode"));
  }
  return render_fixtures::pdf_document(objects);
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

TEST(Workers, APdfThatRunsTheWorkerOutOfMemoryCostsOneJob) {
  if (sanitized_build()) GTEST_SKIP() << "the sanitizers' builds set no memory limit on workers";
  Printing p;
  const HttpAnswer a = p.print(memory_eater());
  EXPECT_EQ(400, a.status) << a.body;
  EXPECT_THAT(p.error(a), StartsWith("No se pudo rasterizar la página 1 del PDF: "));
  EXPECT_THAT(p.agent.log_text(), HasSubstr("ERROR   agent.render: Fallo del proceso de render en la página 1: "));
  const HttpAnswer next = p.print(receipt());
  EXPECT_EQ(200, next.status) << next.body;
}

TEST(Workers, PagesComeBackFromTheWorkerExactlyAsTheyAreMade) {
  // Pages that fit the memory the agent shares with a worker and pages taller than it, one after
  // the other: each ticket is the one this process makes of the same content.
  Printing p;
  const auto bars = [](int height) {
    std::vector<fixtures::PixelRect> rects;
    for (int y = 0; y + 40 <= height; y += 300) rects.push_back({(y / 3) % 500, y, 60, 40});
    return rects;
  };
  const fixtures::Bytes tall = fixtures::make_png(576, 4000, bars(4000));  // 2.3 MB of grey
  const fixtures::Bytes short_one = fixtures::make_png(576, 900, bars(900));
  const fixtures::Bytes pdf = fixtures::make_pdf({{288, 400, {{10, 10, 100, 50, 0.5}, {150, 300, 60, 60, 0}}}});
  ASSERT_GT(576u * 4000u, SHARED_PAGE_BYTES);
  const std::vector<std::pair<std::string, const fixtures::Bytes*>> jobs = {
      {"tall image", &tall},
      {"short image", &short_one},
      {"pdf", &pdf},
      {"tall image again", &tall},
      {"short image after the worker rested", &short_one}};
  // The pages come back as their dots, by each rule the settings may give.
  struct Rule {
    std::string what;
    agent::Json settings;
    TicketOptions options;
  };
  TicketOptions dithered, darker;
  dithered.dither = true;
  dithered.left_pad = 13;
  darker.threshold = 100;
  darker.left_pad = 8;
  const std::vector<Rule> rules = {{"threshold", {{"dither", false}}, {}},
                                   {"dithered behind 13 dots", {{"dither", true}, {"margen_izq_puntos", 13}}, dithered},
                                   {"threshold 100 behind 8 dots", {{"dither", false}, {"umbral", 100}, {"margen_izq_puntos", 8}}, darker}};
  for (const Rule& rule : rules) {
    ASSERT_EQ(200, fixtures::post_json(p.agent.port(), "/config", rule.settings).status);
    for (const auto& [what, content] : jobs) {
      SCOPED_TRACE(rule.what + ", " + what);
      // An idle worker hands its page memory back after a while (2 s): a page after that comes back
      // as whole as one before.
      if (what.find("rested") != std::string::npos) std::this_thread::sleep_for(3s);
      const HttpAnswer a = p.print(*content);
      ASSERT_EQ(200, a.status) << a.body;
      const std::vector<PageImage> pages = what == "pdf" ? pdf_to_images(*content, 576) : image_to_images(*content, 576);
      EXPECT_TRUE(test::read_bytes(p.ticket()) == build_ticket(pages, rule.options))
          << "the ticket differs from this process's";
    }
  }
}

TEST(Workers, AWorkerHandsBackThePagesDotsWhenAskedWhetherTheyComeThroughSharedMemoryOrThePipe) {
  // A receipt page fits the memory shared with the worker, a tall image's dots (576 x 6000, 432 KB)
  // too while its grey would not; a taller one comes through the pipe. Each is this process's
  // page reduced by the same rule, and its memory serves the next job.
  WorkerPool pool([] { return start_process_worker(agent::test::agent_exe()); }, PoolSettings{});
  const fixtures::Bytes pdf = fixtures::make_pdf({{288, 400, {{10, 10, 100, 50, 0.5}, {150, 300, 60, 60, 0}}}});
  const fixtures::Bytes tall = fixtures::make_png(576, 6000, {{30, 100, 60, 3000}, {200, 4000, 300, 1900}});
  const fixtures::Bytes taller = fixtures::make_png(576, 31000, {{30, 100, 60, 30000}});
  ASSERT_GT(576u * 6000u, SHARED_PAGE_BYTES);
  ASSERT_GT(73u * 31000u, SHARED_PAGE_BYTES);
  const std::vector<std::pair<std::string, const fixtures::Bytes*>> contents = {
      {"pdf", &pdf}, {"tall image", &tall}, {"taller image", &taller}, {"pdf again", &pdf}};
  for (const DotRule rule : {DotRule{160, false, 0}, DotRule{90, false, 5}, DotRule{160, true, 13}}) {
    for (const auto& [what, content] : contents) {
      SCOPED_TRACE(what + ", " + (rule.dither ? "dithered" : "threshold " + std::to_string(rule.threshold)) +
                   ", pad " + std::to_string(rule.left_pad));
      const std::vector<std::uint8_t> bytes(content->begin(), content->end());
      const bool is_pdf = what.starts_with("pdf");
      std::vector<DotImage> dots = is_pdf ? pool.pdf_to_dots(bytes, 576, rule) : pool.image_to_dots(bytes, 576, rule);
      const std::vector<PageImage> here = is_pdf ? pdf_to_images(bytes, 576) : image_to_images(bytes, 576);
      ASSERT_EQ(1u, dots.size());
      const DotImage expected = to_dots(here[0], rule);
      EXPECT_EQ(expected.width, dots[0].width);
      EXPECT_EQ(expected.height, dots[0].height);
      EXPECT_EQ(expected.bytes_per_row, dots[0].bytes_per_row);
      EXPECT_TRUE(expected.packed == dots[0].packed) << "the dots differ from this process's";
      pool.reuse(dots);
      EXPECT_GE(pool.kept_page_bytes(), expected.packed.size());
    }
  }
  // A page and margin wider than the wire carries come back grey and are reduced in this process.
  const std::vector<std::uint8_t> pdf_bytes(pdf.begin(), pdf.end());
  const DotRule wide{160, false, 201};
  const std::vector<DotImage> dots = pool.pdf_to_dots(pdf_bytes, 2048, wide);
  ASSERT_EQ(1u, dots.size());
  EXPECT_TRUE(to_dots(pdf_to_images(pdf_bytes, 2048)[0], wide).packed == dots[0].packed);
}

TEST(Workers, APagesMemoryServesTheNextJobsPageWhetherItComesThroughSharedMemoryOrThePipe) {
  // A tall image comes through the pipe, a receipt page through the memory shared with the
  // worker: each takes the buffer the job before it handed back, and holds its own pixels.
  WorkerPool pool([] { return start_process_worker(agent::test::agent_exe()); }, PoolSettings{});
  const fixtures::Bytes tall = fixtures::make_png(576, 4000, {{30, 100, 60, 3000}});
  const fixtures::Bytes pdf = fixtures::make_pdf({{288, 400, {{10, 10, 100, 50, 0.5}}}});
  const std::vector<std::uint8_t> tall_bytes(tall.begin(), tall.end()), pdf_bytes(pdf.begin(), pdf.end());
  ASSERT_GT(576u * 4000u, SHARED_PAGE_BYTES);
  std::vector<PageImage> pages = pool.image_to_images(tall_bytes, 576);
  for (const std::string what : {"pdf", "tall image", "pdf"}) {
    SCOPED_TRACE(what);
    pool.reuse(pages);
    const std::size_t kept = pool.kept_page_bytes();
    EXPECT_GE(kept, 576u * 800u);
    pages = what == "pdf" ? pool.pdf_to_images(pdf_bytes, 576) : pool.image_to_images(tall_bytes, 576);
    EXPECT_EQ(0u, pool.kept_page_bytes());
    const std::vector<PageImage> here = what == "pdf" ? pdf_to_images(pdf_bytes, 576) : image_to_images(tall_bytes, 576);
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ(here[0].height, pages[0].height);
    EXPECT_TRUE(here[0].pixels == pages[0].pixels);
  }
}

TEST(Workers, OnlyThePagesTheWorkersMadeAreKeptForTheNextJob) {
  // A text ticket's page is drawn in the agent: its memory is not kept with the workers' pages
  // (no page they make would take it, and a run of text tickets piled it up to the bound). A
  // PDF's page, made by a worker, is kept for the next job.
  const auto pool =
      std::make_shared<WorkerPool>([] { return start_process_worker(agent::test::agent_exe()); }, PoolSettings{});
  AgentState state{Config{}};
  state.use_renderer(pool);
  test::TempDir out;
  Config cfg;
  cfg.impresora = "file://" + (out.path / "t.bin").string();
  for (int i = 0; i < 3; ++i) {
    imprimir(state, {{"archivo", fixtures::base64("Ticket " + std::to_string(i) + "\nCafe 2,50")}, {"tipo", "text/plain"}}, cfg);
  }
  EXPECT_EQ(0u, pool->kept_page_bytes()) << "a text page's memory was kept";
  imprimir(state, {{"archivo", fixtures::base64(receipt())}}, cfg);
  EXPECT_GT(pool->kept_page_bytes(), 0u) << "the PDF page's memory was not kept";
}

TEST(Workers, TheTwentyPagesOfALongPdfComeOutInOrder) {
  Printing p;
  // Page i is 288 x 100 pt with a black bar whose left edge is at 10 * i pt (20 * i dots).
  std::vector<fixtures::PdfPage> pages;
  for (int i = 0; i < 20; ++i) pages.push_back({288, 100, {{10.0 * i, 10, 40, 80, 0}}});
  const HttpAnswer a = p.print(fixtures::make_pdf(pages));
  ASSERT_EQ(200, a.status) << a.body;
  EXPECT_EQ(20, a.json()["paginas"]);
  const auto preview = decode_raster_preview(test::read_bytes(p.ticket()));
  ASSERT_TRUE(preview);
  ASSERT_EQ(20 * 200, preview->height);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const int row = i * 200 + 100;
    EXPECT_EQ(0, test::grey_at(*preview, 20 * i + 40, row));  // inside this page's bar
    if (i > 0) {
      EXPECT_EQ(255, test::grey_at(*preview, 20 * i - 10, row));  // left of it
    }
  }
}

TEST(Workers, StoppingWithBusyWorkersLeavesNoProcessBehind) {
  for (const fixtures::StopWay way : {fixtures::StopWay::sigterm, fixtures::StopWay::sigint}) {
    Printing p;
    const pid_t agent = p.agent.pid();
    ASSERT_TRUE(eventually([&] { return !workers_of(agent).empty(); }));
    // The first worker is stopped (deaf to anything but SIGKILL), so the job given to it stays
    // busy; a second job keeps another worker rendering.
    for (pid_t w : workers_of(agent)) ::kill(w, SIGSTOP);
    std::vector<fixtures::PdfPage> pages;
    for (int i = 0; i < 20; ++i) pages.push_back({72, 4000, {{0, 0, 72, 4000, 0.5}}});
    auto first = std::async(std::launch::async, [&] { return p.print(receipt()); });
    auto second = std::async(std::launch::async, [&] { return p.print(fixtures::make_pdf(pages)); });
    ASSERT_TRUE(eventually([&] { return workers_of(agent).size() >= 2; }));
    const std::vector<pid_t> workers = workers_of(agent);
    EXPECT_EQ(0, p.agent.stop(way));
    first.wait();
    second.wait();
    // Once the agent has gone, so have its workers (ended by it, reaped by it or by init).
    EXPECT_TRUE(eventually([&] {
      for (pid_t w : workers) {
        if (::kill(w, 0) == 0) return false;
      }
      return true;
    }));
  }
}

// ---------------------------------------------------------------------------------------------
// The sandbox, asked directly of a worker process.

TEST(Workers, APdfThatHangsPdfiumCostsOneJobWithinThePageLimit) {
  // Found by fuzzing: a page tree that is its own kid sends PDFium round in circles for ever. The
  // fault is PDFium's; the worker that runs it is ended at the page limit and the next job prints.
  const std::string hang =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n"
      "<< /Type /Pages /Kids [2 0 R] /Count 25 >>\nendobj\n3 0 obj\n"
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0 100] >>\nendobj\nxref\n0 4\n0000000000 65535 f \n"
      "0000000009 00000 n \n0000000058 00000 n \n0000000116 00000 n \ntrailer\n<< /Size 4 /Root 1 0 R >>\n"
      "startxref\n185\n%%EOF\n";
  PoolSettings settings;
  settings.page_limit = std::chrono::milliseconds(1500);
  WorkerPool pool([] { return start_process_worker(agent::test::agent_exe()); }, settings);
  const std::vector<std::uint8_t> bytes(hang.begin(), hang.end());
  const auto started = std::chrono::steady_clock::now();
  try {
    (void)pool.pdf_to_images(bytes, 576);
    ADD_FAILURE() << "the PDF printed";
  } catch (const PayloadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("No se pudo rasterizar la página 1 del PDF: tardó"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const fixtures::Bytes good = receipt();
  EXPECT_EQ(pool.pdf_to_images(std::vector<std::uint8_t>(good.begin(), good.end()), 576).size(), 1u);
  EXPECT_GE(pool.counts().ended, 1);
}

TEST(Workers, TheSandboxRefusesSocketsProgramsProcessesAndWritingFiles) {
  int in[2], out[2];
  ASSERT_EQ(0, ::pipe(in));
  ASSERT_EQ(0, ::pipe(out));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string exe = agent::test::agent_exe(), arg = "--render-worker", limit = "1073741824";
  char* argv[] = {exe.data(), arg.data(), limit.data(), nullptr};
  pid_t pid = -1;
  // Nothing of this program but 0-2 reaches the child: a socket another thread holds bound for a
  // moment would stay bound in the child and keep that port from the next agent.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  ASSERT_EQ(0, ::posix_spawn(&pid, agent::test::agent_exe(), &fa, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  RenderRequest head;
  head.kind = RenderKind::sandbox_check;
  const auto bytes = encode(head);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(in[1], bytes.data(), bytes.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() >= RENDER_ANSWER_SIZE && answer.find("open for reading") != std::string::npos) break;
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GE(answer.size(), RENDER_ANSWER_SIZE);
  const std::string lines = answer.substr(RENDER_ANSWER_SIZE);
  EXPECT_THAT(lines, HasSubstr("socket: refused"));
  EXPECT_THAT(lines, HasSubstr("open for writing: refused"));
  EXPECT_THAT(lines, HasSubstr("fork: refused"));
  EXPECT_THAT(lines, HasSubstr("exec: refused"));
  EXPECT_THAT(lines, HasSubstr("open for reading: allowed"));
  EXPECT_FALSE(fs::exists("/tmp/mirtaven-worker-write-test"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace agent
