// What the render workers cost, in one run, beside their aims:
//   - the worker hop: a one-page receipt job through the agent's job code with the worker pool,
//     against the same job rendered in this process (<= 2 ms more);
//   - a 20-page receipt through the real executable against the sum of its pages' bare renders
//     (<= 0.35x on 4 or more cores);
//   - the resident memory of the agent and its idle worker (<= 45 MB), at rest after start-up and
//     again after ten jobs, and the peak over all its processes during the 20-page job against
//     1.5x its page images plus the idle size;
//   - the wake-ups of the agent and its workers over 30 s with no request (aim < 1 a second):
//     every thread's context switches added up.
// The machine's core count is printed first.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/settings/config.h"
#include "agent/os/gui.h"
#include "agent/jobs/jobs.h"
#include "agent/base/json.h"
#include "agent/render/pdfium.h"
#include "agent/render/pool.h"
#include "agent/render/worker.h"
#include "bench/bench_util.h"
#include "tests/build_paths.h"
#include "tests/job_fixtures.h"
#include "tests/render_fixtures.h"

namespace {

constexpr int WIDTH_PX = 576;

// The resident KiB of the agent and all its workers, each process's resident size added up (the
// libraries they share counted once for each).
long total_rss_kib(pid_t agent) {
  long total = bench::status_kib(agent, "VmRSS:");
  for (const auto& child : agent::test::children_of(agent)) total += std::max(0L, bench::status_kib(child.pid, "VmRSS:"));
  return total;
}

// The same with each shared page counted once: the memory the processes hold together.
long total_pss_kib(pid_t agent) {
  long total = bench::rollup_kib(agent, "Pss:");
  for (const auto& child : agent::test::children_of(agent)) total += std::max(0L, bench::rollup_kib(child.pid, "Pss:"));
  return total;
}

// The context switches of every thread of `pid` so far: each one is a wake-up of that thread.
long long context_switches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const agent::QtApplication qt(agent::QtMode::core);
  const agent::PdfLibrary pdf_library;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("cores: %u; each figure the median of %d runs\n", cores, runs);

  const render_fixtures::Bytes receipt = render_fixtures::receipt_pdf();
  const render_fixtures::Bytes receipt20 =
      render_fixtures::make_pdf(std::vector<render_fixtures::PdfPage>(20, render_fixtures::receipt_page()));

  // The hop: the same job code, pages from a worker or from this process.
  {
    fixtures::TcpSink sink(-1, 0, false);
    agent::Config cfg;
    cfg.impresora = sink.destination();
    const agent::Json body = {{"archivo", fixtures::base64(receipt)}};
    agent::PoolSettings settings;
    settings.max_workers = 1;
    auto pool = std::make_shared<agent::WorkerPool>(
        [] { return agent::start_process_worker(agent::test::agent_exe()); }, settings);
    const auto in_process = std::make_shared<agent::InProcessRenderer>();
    agent::AgentState state{cfg};
    const auto job_with = [&](std::shared_ptr<agent::Renderer> r) {
      return [&, r] {
        state.use_renderer(r);
        (void)agent::imprimir(state, body, cfg);
      };
    };
    const auto m = bench::medians({job_with(pool), job_with(in_process)}, runs);
    const double hop = m[0] - m[1];
    std::printf("%-40s %8.2f ms, in this process %8.2f ms: %+.2f ms (aim <= +2.0 ms) %s\n",
                "receipt job through a worker", m[0], m[1], hop, hop <= 2.0 ? "ok" : "OVER");
    state.use_renderer(in_process);
    pool->stop();
  }

  fixtures::TcpSink sink(-1, 0, false);
  fixtures::AgentProcess agent;
  if (fixtures::post_json(agent.port(), "/config", {{"impresora", sink.destination()}}).status != 200) return 1;
  // The first worker starts after the listening line; give it a moment, then measure at rest.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle_kib = total_rss_kib(agent.pid());
  const long agent_kib = bench::status_kib(agent.pid(), "VmRSS:");
  std::printf("%-40s %8.1f MB (agent %.1f MB, %zu worker(s); shared pages once: %.1f MB) (aim <= 45 MB) %s\n",
              "resident, agent and idle worker", idle_kib / 1024.0, agent_kib / 1024.0,
              agent::test::children_of(agent.pid()).size(), total_pss_kib(agent.pid()) / 1024.0,
              idle_kib <= 45 * 1024 ? "ok" : "OVER");

  // The same after ten one-page jobs, once the worker has been idle long enough to hand back
  // what those pages took.
  const std::string receipt_body = agent::Json{{"archivo", fixtures::base64(receipt)}}.dump();
  for (int i = 0; i < 10; ++i) {
    if (fixtures::http(agent.port(), "POST", "/imprimir", receipt_body).status != 200) std::abort();
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const long used_kib = total_rss_kib(agent.pid());
  std::printf("%-40s %8.1f MB (agent %.1f MB, %zu worker(s); shared pages once: %.1f MB) (aim <= 45 MB) %s\n",
              "resident after 10 jobs, idle again", used_kib / 1024.0, bench::status_kib(agent.pid(), "VmRSS:") / 1024.0,
              agent::test::children_of(agent.pid()).size(), total_pss_kib(agent.pid()) / 1024.0,
              used_kib <= 45 * 1024 ? "ok" : "OVER");

  // Idle: nothing asked of the agent for 30 s, after the jobs' memory was handed back.
  {
    constexpr int IDLE_SECONDS = 30;
    const auto switches = [&] {
      long long agent_switches = context_switches(agent.pid());
      long long worker_switches = 0;
      for (const auto& child : agent::test::children_of(agent.pid())) worker_switches += context_switches(child.pid);
      return std::pair{agent_switches, worker_switches};
    };
    const auto before = switches();
    std::this_thread::sleep_for(std::chrono::seconds(IDLE_SECONDS));
    const auto after = switches();
    const double agent_rate = double(after.first - before.first) / IDLE_SECONDS;
    const double worker_rate = double(after.second - before.second) / IDLE_SECONDS;
    std::printf("%-40s %8.2f /s (agent %.2f /s, workers %.2f /s, over %d s) (aim < 1 /s) %s\n",
                "wake-ups while idle", agent_rate + worker_rate, agent_rate, worker_rate, IDLE_SECONDS,
                agent_rate + worker_rate < 1.0 ? "ok" : "OVER");
    std::printf("%-40s %8.1f MB resident, %.1f MB proportional (agent %.1f / %.1f MB)\n", "agent and workers at rest",
                total_rss_kib(agent.pid()) / 1024.0, total_pss_kib(agent.pid()) / 1024.0,
                bench::status_kib(agent.pid(), "VmRSS:") / 1024.0, bench::rollup_kib(agent.pid(), "Pss:") / 1024.0);
  }

  // 20 pages, whole job against the sum of the bare renders.
  const std::string body20 = agent::Json{{"archivo", fixtures::base64(receipt20)}}.dump();
  const auto job20 = [&] {
    if (fixtures::http(agent.port(), "POST", "/imprimir", body20).status != 200) std::abort();
  };
  const auto m = bench::medians({job20, [&] { bench::bare_pdf_render(receipt20, 20, WIDTH_PX); }}, runs);
  std::printf("%-40s %8.2f ms, bare renders %8.2f ms: %.2fx (aim <= 0.35x on 4+ cores) %s\n", "20-page receipt",
              m[0], m[1], m[0] / m[1], cores < 4 ? "(fewer than 4 cores)" : m[0] / m[1] <= 0.35 ? "ok" : "OVER");

  // The peak of all the agent's processes during one 20-page job, after its workers went idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before_kib = total_rss_kib(agent.pid());
  std::atomic<bool> done{false};
  long peak_kib = before_kib;
  std::thread sampler([&] {
    while (!done) {
      peak_kib = std::max(peak_kib, total_rss_kib(agent.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  job20();
  done = true;
  sampler.join();
  const double pages_mb = 20.0 * WIDTH_PX * 2160 / (1024.0 * 1024.0);
  const double allowed_mb = 1.5 * pages_mb + before_kib / 1024.0;
  std::printf("%-40s %8.1f MB; 1.5 x %.1f MB of pages + %.1f MB at rest = %.1f MB %s\n", "peak of the 20-page job",
              peak_kib / 1024.0, pages_mb, before_kib / 1024.0, allowed_mb, peak_kib / 1024.0 <= allowed_mb ? "ok" : "OVER");
  return 0;
}
