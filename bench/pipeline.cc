// The ticket content pipeline, one thread: payload decoding, rasterising a receipt PDF, an RGBA
// PNG and a text page to 576 dots, and the ESC/POS stream of a long page. The last benchmark
// runs the largest job allowed (20 PDF pages of 576 x 32000) in a fresh process and reports its
// peak resident memory against the bytes of its page images.
//
//   pipeline [benchmark options]      all benchmarks
//   pipeline --peak-rss               only the largest job; prints "peak_kib baseline_kib page_bytes"

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "agent/print/escpos.h"
#include "agent/os/gui.h"
#include "agent/render/payload.h"
#include "agent/render/render.h"
#include "agent/image/resize.h"
#include "bench/bench_util.h"
#include "tests/render_fixtures.h"

namespace {

using render_fixtures::Bytes;

constexpr int WIDTH_PX = 576;

void BM_PdfReceiptPage(benchmark::State& state) {
  const Bytes pdf = render_fixtures::receipt_pdf();
  int height = 0;
  for (auto _ : state) {
    std::vector<agent::PageImage> pages = agent::pdf_to_images(pdf, WIDTH_PX);
    height = pages[0].height;
    benchmark::DoNotOptimize(pages.data());
  }
  state.counters["alto_px"] = height;
}
BENCHMARK(BM_PdfReceiptPage)->Unit(benchmark::kMillisecond);

Bytes rgba_png_1152x3000() { return bench::png_of(bench::rgba_picture_1152x3000()); }

void BM_PngRgbaPage(benchmark::State& state) {
  const Bytes png = rgba_png_1152x3000();
  for (auto _ : state) {
    std::vector<agent::PageImage> pages = agent::image_to_images(png, WIDTH_PX);
    benchmark::DoNotOptimize(pages.data());
  }
  state.counters["archivo_kib"] = static_cast<double>(png.size()) / 1024.0;
}
BENCHMARK(BM_PngRgbaPage)->Unit(benchmark::kMillisecond);

// The decoder's share of BM_PngRgbaPage: QImageReader (libpng and zlib) alone.
void BM_PngRgbaDecodeOnly(benchmark::State& state) {
  const Bytes png = rgba_png_1152x3000();
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
  for (auto _ : state) {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage img = reader.read();
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_PngRgbaDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_TextPage40Lines(benchmark::State& state) {
  std::string text;
  for (int i = 1; i <= 40; ++i) {
    text += std::to_string(i) + " x Artículo de prueba Nº " + std::to_string(i) + "   $ " +
            std::to_string(100 + 7 * i) + ",00\n";
  }
  text.pop_back();
  for (auto _ : state) {
    std::vector<agent::PageImage> pages = agent::text_to_images(text, WIDTH_PX);
    benchmark::DoNotOptimize(pages.data());
  }
}
BENCHMARK(BM_TextPage40Lines)->Unit(benchmark::kMillisecond);

void BM_DecodeBase64_1MiB(benchmark::State& state) {
  Bytes data(std::size_t{1} << 20);
  std::mt19937 random(2);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  const agent::Json archivo = "data:application/pdf;base64," + render_fixtures::base64(data);
  for (auto _ : state) {
    agent::DecodedPayload decoded = agent::decode_base64(archivo);
    benchmark::DoNotOptimize(decoded.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_DecodeBase64_1MiB)->Unit(benchmark::kMicrosecond);

// A 576 x 2400 page: the receipt rendered at 576 dots (576 x 2160) and white below it.
agent::PageImage long_page() {
  agent::PageImage page = agent::pdf_to_images(render_fixtures::receipt_pdf(), WIDTH_PX)[0];
  page.pixels.resize(static_cast<std::size_t>(WIDTH_PX) * 2400, 255);
  page.height = 2400;
  return page;
}

void BM_BuildTicket(benchmark::State& state) {
  const std::vector<agent::PageImage> pages = {long_page()};
  agent::TicketOptions options;
  options.dither = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    agent::Bytes ticket = agent::build_ticket(pages, options);
    bytes = ticket.size();
    benchmark::DoNotOptimize(ticket.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * WIDTH_PX * 2400);
  state.counters["ticket_bytes"] = static_cast<double>(bytes);
  state.SetLabel(options.dither ? "dither" : "umbral");
}
BENCHMARK(BM_BuildTicket)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The largest job: 20 pages of 72 x 4000 pt, each 576 x 32000 at 576 dots, with text and rules.
Bytes largest_pdf() {
  std::string content = "0 g\n";
  for (int y = 3990; y > 10; y -= 40) {
    content += "BT /F1 8 Tf 4 " + std::to_string(y) + " Td (Linea " + std::to_string(y) + ") Tj ET\n";
    content += "0.5 w 2 " + std::to_string(y - 5) + " m 70 " + std::to_string(y - 5) + " l S\n";
  }
  return render_fixtures::make_pdf(std::vector<render_fixtures::PdfPage>(20, {"72", "4000", content, 0}));
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

int run_peak_rss() {
  const Bytes pdf = largest_pdf();
  // Load the libraries (QtPdf, PDFium, fonts) with a small document first: the baseline.
  agent::pdf_to_images(render_fixtures::make_pdf({render_fixtures::PdfPage{}}), WIDTH_PX);
  const long baseline = max_rss_kib();
  const std::vector<agent::PageImage> pages = agent::pdf_to_images(pdf, WIDTH_PX);
  std::size_t bytes = 0;
  for (const auto& p : pages) bytes += p.pixels.size();
  std::printf("%ld %ld %zu\n", max_rss_kib(), baseline, bytes);
  return 0;
}

void BM_PeakRssLargestJob(benchmark::State& state) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  long peak = 0, baseline = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    FILE* child = popen(("'" + self + "' --peak-rss").c_str(), "r");
    if (child == nullptr || std::fscanf(child, "%ld %ld %zu", &peak, &baseline, &bytes) != 3) {
      state.SkipWithError("the --peak-rss run failed");
      if (child) pclose(child);
      return;
    }
    pclose(child);
  }
  const double page_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["paginas_MiB"] = page_mib;
  state.counters["pico_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["base_MiB"] = static_cast<double>(baseline) / 1024.0;
  state.counters["pico_x"] = static_cast<double>(peak) / 1024.0 / page_mib;
}
BENCHMARK(BM_PeakRssLargestJob)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const agent::QtApplication qt(agent::QtMode::core);
  if (argc == 2 && std::strcmp(argv[1], "--peak-rss") == 0) return run_peak_rss();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
