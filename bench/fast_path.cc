// How close each kind of ticket comes to its decoder's own speed. The agent's whole job (POST
// /imprimir to the real executable, render workers included, printing to a loopback TCP sink) is
// timed against the bare decode of the same input in this process, in one run, interleaved, and
// the ratio is printed beside its aim:
//
//   grey conversion      premultiplied ARGB and RGBA rows to grey, one core, in Mpixel/s (>= 1000)
//   receipt PDF          the job / QtPdf's render of the page (<= 1.3; dithered, the threshold's aim
//                        with the dithering's, <= 1.56)
//   20-page receipt      the job / 20 renders on one core (printed, no aim of its own)
//   1152 x 3000 PNG      the job / libspng's decode of the file to RGBA (<= 1.5)
//   576 x 3000 JPEG      Qt's decode in process / libjpeg-turbo's decode of the file to RGB
//                        (<= 1.5, past which JPEGs take the fast path that PNGs take; they do),
//                        and the fast path and the whole job against the same decode
//   dithering            the dithered job / the threshold job, timed in one run (<= 1.2)
//   40-line text page    the job and the in-process page - FreeType's bare drawing (<= 1 ms)
//
// The bare decodes that jobs are held against run on the core where the job's worker ran (see
// WorkerCore). The receipt's row "all on one core" (no aim of its own) has a second agent, its
// worker, its printer and the bench on one core: the job's whole work against the render there.
// Rows marked "in process" run the agent's own rendering code in this process, without HTTP, the
// worker hop and the printing, to show what those add.
// Each figure is the median of the runs; the machine's core count is printed first.

#include <sched.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QString>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "agent/image/grey.h"
#include "bench/bench_util.h"
#include "agent/os/gui.h"
#include "agent/base/json.h"
#include "agent/render/pdfium.h"
#include "agent/render/render.h"
#include "tests/job_fixtures.h"
#include "tests/render_fixtures.h"
#include "tests/test_util.h"

namespace {

using bench::medians;
using render_fixtures::Bytes;

constexpr int WIDTH_PX = 576;

void print_ratio(const char* what, double job_ms, const char* reference, double ref_ms, double aim) {
  const double ratio = job_ms / ref_ms;
  std::printf("%-34s %8.2f ms   %-30s %8.2f ms   %5.2fx  (aim <= %.2fx) %s\n", what, job_ms, reference, ref_ms,
              ratio, aim, ratio <= aim ? "ok" : "OVER");
}

// A ratio shown for what it tells, with no aim of its own.
void print_ratio(const char* what, double job_ms, const char* reference, double ref_ms) {
  std::printf("%-34s %8.2f ms   %-30s %8.2f ms   %5.2fx\n", what, job_ms, reference, ref_ms, job_ms / ref_ms);
}

// ---- where the worker drew

// Runs this thread on `core` alone.
void pin_to(int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// This VM's cores do not all run at one speed (here up to 1.8 times apart, and changing over
// minutes), and the system places the agent's worker where it likes: a bare decode timed on
// another core than the job's compares the cores, not the work. So the bare decode of a job's
// content runs on the core where the job's worker last ran, found as the child of the agent whose
// processor time grew during the job.
class WorkerCore {
 public:
  explicit WorkerCore(pid_t agent) : agent_(agent) { CPU_ZERO(&own_); }
  // Before the job.
  void before() { before_ = times(); }
  // After it: this thread runs on that worker's last core until back().
  void follow() {
    sched_getaffinity(0, sizeof own_, &own_);
    long long best = 0;
    int core = -1;
    for (const auto& [pid, t] : times()) {
      const auto it = before_.find(pid);
      const long long grew = t.first - (it == before_.end() ? 0 : it->second.first);
      if (grew > best) best = grew, core = t.second;
    }
    if (core >= 0) pin_to(core);
  }
  void back() {
    if (CPU_COUNT(&own_) > 0) sched_setaffinity(0, sizeof own_, &own_);
  }

 private:
  // Each child's time on a processor, in nanoseconds (its main thread's, where a worker draws:
  // /proc/PID/schedstat; the processor times of /proc/PID/stat count in ticks of 10 ms, longer
  // than a page's render), and the core it last ran on.
  std::map<pid_t, std::pair<long long, int>> times() const {
    std::map<pid_t, std::pair<long long, int>> out;
    for (const agent::test::ChildProcess& child : agent::test::children_of(agent_)) {
      const std::string proc = "/proc/" + std::to_string(child.pid);
      const std::vector<std::string> f = agent::test::stat_fields(proc + "/stat");
      long long ran_ns = -1;
      std::ifstream(proc + "/schedstat") >> ran_ns;
      if (f.size() < 37 || ran_ns < 0) continue;
      out[child.pid] = {ran_ns, std::stoi(f[36])};
    }
    return out;
  }

  pid_t agent_;
  std::map<pid_t, std::pair<long long, int>> before_;
  cpu_set_t own_;
};

// ---- inputs


// A 576 x 3000 photo-like JPEG (gradients and text-like bars), at the dot width.
Bytes jpeg_3000() {
  QImage img(576, 3000, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      QRgb px = qRgb((x * 255) / 576, (y * 255) / 3000, 128);
      if ((y / 30) % 4 == 0 && (x / 9) % 3 != 0) px = qRgb(10, 10, 10);
      line[x] = px;
    }
  }
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "jpeg", 85);
  return Bytes(out.begin(), out.end());
}

std::string text_40_lines() {
  std::string text;
  for (int i = 1; i <= 40; ++i) {
    text += std::to_string(i) + " x Artículo de prueba Nº " + std::to_string(i) + "   $ " +
            std::to_string(100 + 7 * i) + ",00\n";
  }
  text.pop_back();
  return text;
}

// ---- the bare decoders

void bare_spng_rgba(const Bytes& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  std::size_t size = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  std::vector<unsigned char> out(size);
  if (spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0) != 0) std::abort();
  spng_ctx_free(ctx);
}

void bare_turbojpeg_rgb(const Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, space = 0;
  tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &hgt, &sub, &space);
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * hgt * 3);
  if (tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.data(), w, 0, hgt, TJPF_RGB, 0) != 0) {
    std::abort();
  }
  tjDestroy(h);
}

// FreeType's plain drawing of the text page: every glyph loaded and rendered, its coverage laid on
// a white page of the agent's size (24 px DejaVu Sans Mono, lines 31 px apart, margins of 8).
void bare_freetype(FT_Library library, const std::vector<unsigned char>& font, const std::u32string& text) {
  FT_Face face = nullptr;
  FT_New_Memory_Face(library, font.data(), static_cast<FT_Long>(font.size()), 0, &face);
  FT_Set_Pixel_Sizes(face, 0, 24);
  const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), U'\n'));
  const int height = 16 + 31 * lines;
  std::vector<unsigned char> page(static_cast<std::size_t>(WIDTH_PX) * height, 255);
  const int ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
  int x = 8, top = 8;
  for (char32_t c : text) {
    if (c == U'\n') {
      x = 8;
      top += 31;
      continue;
    }
    if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = face->glyph;
    for (unsigned r = 0; r < g->bitmap.rows; ++r) {
      const int y = top + ascender - g->bitmap_top + static_cast<int>(r);
      if (y < 0 || y >= height) continue;
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        const int px = x + g->bitmap_left + static_cast<int>(col);
        if (px < 0 || px >= WIDTH_PX) continue;
        unsigned char& dst = page[static_cast<std::size_t>(y) * WIDTH_PX + px];
        dst = static_cast<unsigned char>(std::min<int>(dst, 255 - g->bitmap.buffer[r * g->bitmap.pitch + col]));
      }
    }
    x += static_cast<int>(g->advance.x >> 6);
  }
  FT_Done_Face(face);
}

// ---- grey conversion

void grey_rates() {
  constexpr std::size_t N = std::size_t{576} * 2160;
  std::vector<std::uint32_t> argb(N);
  std::vector<std::uint8_t> rgba(N * 4);
  std::mt19937 random(3);
  for (std::size_t i = 0; i < N; ++i) {
    // Premultiplied: no channel above alpha.
    const unsigned a = random() & 0xFF;
    argb[i] = (a << 24) | ((random() % (a + 1)) << 16) | ((random() % (a + 1)) << 8) | (random() % (a + 1));
    for (int k = 0; k < 4; ++k) rgba[4 * i + k] = static_cast<std::uint8_t>(random());
  }
  std::vector<std::uint8_t> out(N);
  const auto rate = [&](const std::function<void()>& f) {
    const double ms = medians({f}, 30)[0];
    return static_cast<double>(N) / (ms / 1000.0) / 1e6;
  };
  const double premultiplied = rate([&] { agent::grey_from_argb32_premultiplied(argb.data(), N, out.data()); });
  const double straight = rate([&] { agent::grey_from_rgba8888(rgba.data(), N, out.data()); });
  // QtPdf's pages come as straight (not premultiplied) ARGB: the same arithmetic as RGBA.
  const double qtpdf = rate([&] {
    agent::grey_from_argb32(reinterpret_cast<const std::uint32_t*>(rgba.data()), N, out.data());
  });
  std::printf("%-34s %8.0f Mpixel/s (aim >= 1000) %s\n", "grey from premultiplied ARGB", premultiplied,
              premultiplied >= 1000 ? "ok" : "UNDER");
  std::printf("%-34s %8.0f Mpixel/s (aim >= 1000) %s\n", "grey from RGBA", straight, straight >= 1000 ? "ok" : "UNDER");
  std::printf("%-34s %8.0f Mpixel/s\n", "grey from ARGB (QtPdf's pages)", qtpdf);
}

}  // namespace

int main(int argc, char** argv) {
  const agent::QtApplication qt(agent::QtMode::core);
  // PDFium stays set up between the bare renders, as it does in the agent's render workers.
  const agent::PdfLibrary pdf_library;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  std::printf("cores: %u; each figure the median of %d runs\n", std::thread::hardware_concurrency(), runs);
  grey_rates();

  fixtures::TcpSink sink(-1, 0, false);
  fixtures::AgentProcess agent;
  const int port = agent.port();
  // The agent at `at` set to print to `printer`, threshold or dithered; and a job for it.
  const auto configure_at = [](int at, const fixtures::TcpSink& printer, bool dither) {
    const auto a = fixtures::post_json(at, "/config", {{"impresora", printer.destination()}, {"dither", dither}});
    if (a.status != 200) {
      std::fprintf(stderr, "configuration refused: %s\n", a.body.c_str());
      std::exit(1);
    }
  };
  const auto job_at = [](int at, const std::string& body) {
    return [at, body] {
      const fixtures::HttpAnswer a = fixtures::http(at, "POST", "/imprimir", body);
      if (a.status != 200) {
        std::fprintf(stderr, "job refused: %s\n", a.body.c_str());
        std::exit(1);
      }
    };
  };
  const auto configure = [&](bool dither) { configure_at(port, sink, dither); };
  const auto job = [&](const std::string& body) { return job_at(port, body); };
  // The threshold job and the dithered job of the same content, timed in one interleaved run: the
  // agent is set to threshold or to dither, untimed, before each.
  WorkerCore worker_core(agent.pid());
  const auto both_jobs = [&](const std::string& body) {
    return std::vector<bench::Step>{{[&] {
                                       worker_core.back();
                                       configure(false);
                                       worker_core.before();
                                     },
                                     job(body)},
                                    {[&] { configure(true); }, job(body)}};
  };
  // The bare decode after the jobs, on the core of their worker.
  const auto and_then = [&](std::vector<bench::Step> steps, std::function<void()> f) {
    steps.push_back({[&] { worker_core.follow(); }, std::move(f)});
    return steps;
  };
  const auto body_of = [](const Bytes& data, const char* tipo) {
    agent::Json j = {{"archivo", fixtures::base64(data)}};
    if (tipo) j["tipo"] = tipo;
    return j.dump();
  };

  // Receipt PDF, threshold and dithered.
  const Bytes receipt = render_fixtures::receipt_pdf();
  const std::string receipt_body = body_of(receipt, nullptr);
  auto m = medians(and_then(both_jobs(receipt_body), [&] { bench::bare_pdf_render(receipt, 1, WIDTH_PX); }), runs);
  worker_core.back();
  configure(false);
  print_ratio("receipt PDF, threshold", m[0], "QtPdf render of the page", m[2], 1.3);
  print_ratio("receipt PDF, dithered", m[1], "QtPdf render of the page", m[2], 1.3 * 1.2);
  const double receipt_threshold = m[0], receipt_dither = m[1];
  // The same job with this thread, a second agent, its workers and its printer all on the core
  // this thread is on: the work of the whole job, the client's and the printer's included, against
  // the render on one core, without the wake-ups from one core to another (on this VM a halted
  // core takes tens of microseconds to wake, and a job hands over from client to agent to worker
  // to printer and back). Shown for what it tells; the job's aim is the row above.
  {
    cpu_set_t own;
    sched_getaffinity(0, sizeof own, &own);
    pin_to(sched_getcpu());
    {
      // Started from this thread, so they inherit its core.
      fixtures::TcpSink one_sink(-1, 0, false);
      fixtures::AgentProcess one_agent;
      configure_at(one_agent.port(), one_sink, false);
      m = medians({job_at(one_agent.port(), receipt_body), [&] { bench::bare_pdf_render(receipt, 1, WIDTH_PX); }}, runs);
      print_ratio("receipt PDF, all on one core", m[0], "QtPdf render of the page", m[1]);
    }
    sched_setaffinity(0, sizeof own, &own);
  }
  // The same page in this process, without HTTP and the worker: what the hop and the printing add.
  m = medians({[&] { (void)agent::pdf_to_images(receipt, WIDTH_PX); }, [&] { bench::bare_pdf_render(receipt, 1, WIDTH_PX); }}, runs);
  print_ratio("receipt PDF, in process", m[0], "QtPdf render of the page", m[1], 1.3);

  // The same receipt on 20 pages.
  const Bytes receipt20 = render_fixtures::make_pdf(std::vector<render_fixtures::PdfPage>(20, render_fixtures::receipt_page()));
  m = medians({job(body_of(receipt20, nullptr)), [&] { bench::bare_pdf_render(receipt20, 20, WIDTH_PX); }}, runs);
  std::printf("%-34s %8.2f ms   %-30s %8.2f ms   %5.2fx  (%u cores)\n", "20-page receipt, threshold", m[0],
              "QtPdf renders, one core", m[1], m[0] / m[1], std::thread::hardware_concurrency());

  // The RGBA PNG.
  const Bytes png = bench::png_of(bench::rgba_picture_1152x3000());
  const std::string png_body = body_of(png, "image/png");
  m = medians(and_then(both_jobs(png_body), [&] { bare_spng_rgba(png); }), runs);
  worker_core.back();
  configure(false);
  print_ratio("1152x3000 RGBA PNG, threshold", m[0], "libspng decode to RGBA", m[2], 1.5);
  print_ratio("1152x3000 RGBA PNG, dithered", m[1], "libspng decode to RGBA", m[2], 1.5);
  const double png_threshold = m[0], png_dither = m[1];
  m = medians({[&] { (void)agent::image_to_images(png, WIDTH_PX); }, [&] { bare_spng_rgba(png); },
               [&] { (void)agent::image_to_images(png, WIDTH_PX, agent::ImageDecoders::qt_only); }},
              runs);
  print_ratio("1152x3000 RGBA PNG, in process", m[0], "libspng decode to RGBA", m[1], 1.5);
  print_ratio("the same through Qt, in process", m[2], "libspng decode to RGBA", m[1], 1.5);

  // The JPEG.
  const Bytes jpeg = jpeg_3000();
  m = medians(and_then({{[&] {
                           worker_core.back();
                           worker_core.before();
                         },
                         job(body_of(jpeg, "image/jpeg"))}},
                       [&] { bare_turbojpeg_rgb(jpeg); }),
              runs);
  worker_core.back();
  print_ratio("576x3000 JPEG, threshold", m[0], "libjpeg-turbo decode to RGB", m[1]);
  m = medians({[&] { (void)agent::image_to_images(jpeg, WIDTH_PX); }, [&] { bare_turbojpeg_rgb(jpeg); },
               [&] { (void)agent::image_to_images(jpeg, WIDTH_PX, agent::ImageDecoders::qt_only); }},
              runs);
  print_ratio("576x3000 JPEG, in process", m[0], "libjpeg-turbo decode to RGB", m[1], 1.5);
  print_ratio("the same through Qt, in process", m[2], "libjpeg-turbo decode to RGB", m[1], 1.5);

  print_ratio("dithering, receipt PDF", receipt_dither, "the threshold job", receipt_threshold, 1.2);
  print_ratio("dithering, RGBA PNG", png_dither, "the threshold job", png_threshold, 1.2);

  // The text page: the job, the page in this process, and FreeType's bare drawing of it.
  const std::string text = text_40_lines();
  std::ifstream font_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", std::ios::binary);
  const std::vector<unsigned char> font((std::istreambuf_iterator<char>(font_file)), std::istreambuf_iterator<char>());
  std::u32string text32;
  for (const char32_t c : QString::fromStdString(text).toStdU32String()) text32 += c;
  FT_Library library = nullptr;
  FT_Init_FreeType(&library);
  agent::Json text_request = {{"archivo", fixtures::base64(text)}, {"tipo", "text/plain"}};
  m = medians({job(text_request.dump()), [&] { (void)agent::text_to_images(text, WIDTH_PX); },
               [&] { bare_freetype(library, font, text32); }},
              runs);
  FT_Done_FreeType(library);
  const double aim_ms = 1.0;
  std::printf("%-34s %8.2f ms   %-30s %8.2f ms   %+5.2f ms (aim <= +%.1f ms) %s\n", "40-line text page, job", m[0],
              "FreeType's bare drawing", m[2], m[0] - m[2], aim_ms, m[0] - m[2] <= aim_ms ? "ok" : "OVER");
  std::printf("%-34s %8.2f ms   %-30s %8.2f ms   %+5.2f ms (aim <= +%.1f ms) %s\n", "40-line text page, in process",
              m[1], "FreeType's bare drawing", m[2], m[1] - m[2], aim_ms, m[1] - m[2] <= aim_ms ? "ok" : "OVER");
  return 0;
}
