// End-to-end load on the real agent: the executable on a loopback port printing to a loopback
// TCP sink that stands in for a network receipt printer.
//
//   receipt latency   POST /imprimir of a one-page 80 x 300 mm PDF, 1 client and 8 clients
//   status under load GET /estado from 50 clients while 20-page jobs render and print
//
// Prints the figures; the counts are bounded so a run takes some seconds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/json.h"
#include "tests/job_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using fixtures::AgentProcess;
using fixtures::HttpAnswer;

constexpr double MM = 72 / 25.4;  // points per millimetre

// A receipt page: 80 x 300 mm with a heading block, thirty item lines and a total bar.
fixtures::PdfPage receipt_page() {
  fixtures::PdfPage page{80 * MM, 300 * MM, {}};
  page.rects.push_back({10 * MM, 8 * MM, 60 * MM, 12 * MM, 0});
  for (int i = 0; i < 30; ++i) {
    const double y = (30 + i * 8) * MM;
    page.rects.push_back({4 * MM, y, 40 * MM, 3 * MM, 0.2});
    page.rects.push_back({60 * MM, y, 16 * MM, 3 * MM, 0});
  }
  page.rects.push_back({4 * MM, 280 * MM, 72 * MM, 1 * MM, 0});
  return page;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct LatencyRun {
  std::vector<double> ms;
  int errors = 0;
  double seconds = 0;
};

LatencyRun post_receipts(int port, const std::string& body, int clients, int per_client) {
  LatencyRun run;
  std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
  std::atomic<int> errors{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        const auto t0 = Clock::now();
        try {
          const HttpAnswer a = fixtures::http(port, "POST", "/imprimir", body);
          if (a.status != 200) ++errors;
        } catch (const std::exception&) {
          ++errors;
        }
        each[static_cast<std::size_t>(c)].push_back(ms_between(t0, Clock::now()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  run.seconds = ms_between(start, Clock::now()) / 1000;
  for (const auto& v : each) run.ms.insert(run.ms.end(), v.begin(), v.end());
  run.errors = errors;
  return run;
}

void print_latency(const char* label, const LatencyRun& run) {
  std::printf("%-34s n=%zu  median %.2f ms  p99 %.2f ms  max %.2f ms  %.0f jobs/s  errors %d\n", label,
              run.ms.size(), percentile(run.ms, 0.5), percentile(run.ms, 0.99),
              percentile(run.ms, 1.0), static_cast<double>(run.ms.size()) / run.seconds, run.errors);
}

}  // namespace

int main() {
  fixtures::TcpSink sink(-1, 0, false);
  AgentProcess agent;
  const int port = agent.port();
  const HttpAnswer cfg = fixtures::post_json(port, "/config", {{"impresora", sink.destination()}});
  if (cfg.status != 200) {
    std::fprintf(stderr, "configuration refused: %s\n", cfg.body.c_str());
    return 1;
  }

  const std::string receipt =
      agent::Json({{"archivo", fixtures::base64(fixtures::make_pdf({receipt_page()}))}}).dump();
  const HttpAnswer probe = fixtures::http(port, "POST", "/imprimir", receipt);
  if (probe.status != 200) {
    std::fprintf(stderr, "receipt refused: %s\n", probe.body.c_str());
    return 1;
  }
  const agent::Json job = probe.json();
  std::printf("receipt: %d x %lld px, %lld bytes of ESC/POS, agent's own ms %lld\n", 576,
              job["alto_px"].get<long long>(), job["bytes"].get<long long>(), job["ms"].get<long long>());
  post_receipts(port, receipt, 1, 20);  // warm-up

  print_latency("POST /imprimir receipt, 1 client", post_receipts(port, receipt, 1, 300));
  print_latency("POST /imprimir receipt, 8 clients", post_receipts(port, receipt, 8, 50));

  // Status requests from 50 clients while 20-page jobs render and print, one after the other.
  const std::string big =
      agent::Json({{"archivo", fixtures::base64(fixtures::make_pdf(std::vector<fixtures::PdfPage>(20, receipt_page())))}})
          .dump();
  constexpr int BIG_JOBS = 40;
  std::atomic<bool> printing{true};
  std::atomic<long long> answered{0};
  std::atomic<long long> failed{0};
  std::vector<double> status_ms[50];
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      while (printing) {
        const auto t0 = Clock::now();
        try {
          const HttpAnswer a = fixtures::http(port, "GET", "/estado");
          if (a.status == 200 && a.json()["ok"] == true) {
            ++answered;
          } else {
            ++failed;
          }
        } catch (const std::exception&) {
          ++failed;
        }
        status_ms[c].push_back(ms_between(t0, Clock::now()));
      }
    });
  }
  std::vector<double> big_ms;
  int big_errors = 0;
  long long big_rows = 0;
  const auto start = Clock::now();
  for (int i = 0; i < BIG_JOBS; ++i) {
    const auto t0 = Clock::now();
    const HttpAnswer a = fixtures::http(port, "POST", "/imprimir", big);
    big_ms.push_back(ms_between(t0, Clock::now()));
    if (a.status != 200) {
      ++big_errors;
    } else {
      big_rows = a.json()["alto_px"].get<long long>();
    }
  }
  const double seconds = ms_between(start, Clock::now()) / 1000;
  printing = false;
  for (std::thread& t : clients) t.join();
  std::vector<double> all_status;
  for (const auto& v : status_ms) all_status.insert(all_status.end(), v.begin(), v.end());
  std::printf("20-page job (%lld rows at 576 dots): %d jobs, median %.1f ms each, errors %d\n", big_rows,
              BIG_JOBS, percentile(big_ms, 0.5), big_errors);
  std::printf("GET /estado, 50 clients during them:  %lld answers in %.2f s = %.0f req/s  median %.2f ms  "
              "p99 %.2f ms  errors %lld\n",
              answered.load(), seconds, static_cast<double>(answered) / seconds, percentile(all_status, 0.5),
              percentile(all_status, 0.99), failed.load());
  std::printf("sink received %lld bytes in %d connections\n", sink.received(), sink.accepted());
  return 0;
}
