#pragma once
// What the benchmark programs share: timing by medians of interleaved runs, the resident memory
// of processes, and QtPdf's bare render as the yardstick of PDF figures.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One timed step, after an untimed one that prepares it (nothing when empty).
struct Step {
  std::function<void()> prepare;
  std::function<void()> timed;
};

// Runs each step `runs` times, interleaved (so that each sees the same machine), after one
// warm-up round; the median milliseconds of each step's timed part.
inline std::vector<double> medians(const std::vector<Step>& steps, int runs) {
  std::vector<std::vector<double>> times(steps.size());
  for (int r = -1; r < runs; ++r) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].prepare) steps[i].prepare();
      const double ms = ms_of(steps[i].timed);
      if (r >= 0) times[i].push_back(ms);
    }
  }
  std::vector<double> out;
  for (auto& t : times) out.push_back(median(t));
  return out;
}

inline std::vector<double> medians(const std::vector<std::function<void()>>& fs, int runs) {
  std::vector<Step> steps;
  for (const auto& f : fs) steps.push_back({{}, f});
  return medians(steps, runs);
}

// A field of /proc/PID/status in KiB ("VmRSS:"), -1 when the process is gone.
inline long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// A field of /proc/PID/smaps_rollup in KiB ("Pss:": the process's share of the pages it maps,
// each page shared with other processes counted once among them), -1 when the process is gone.
inline long rollup_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// QtPdf's render of the first `pages` pages at `width_px` dots, from the bytes; the document
// opened anew each time, as a job opens it.
inline void bare_pdf_render(const std::vector<std::uint8_t>& pdf, int pages, int width_px) {
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(pdf.data()), static_cast<qsizetype>(pdf.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&buffer);
  QPdfDocumentRenderOptions options;
  options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
  for (int i = 0; i < pages; ++i) {
    const QSizeF pt = document.pagePointSize(i);
    const double scale = width_px / pt.width();
    const QImage img = document.render(i, QSize(width_px, static_cast<int>(pt.height() * scale + 0.5)), options);
    if (img.isNull()) std::abort();
  }
  document.close();
}

// 1152 x 3000 RGBA: a transparent background with opaque and half-transparent bars and noise, so
// the PNG is compressed as a real logo-and-text image would be.
inline QImage rgba_picture_1152x3000() {
  QImage img(1152, 3000, QImage::Format_ARGB32);
  std::mt19937 random(1);
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      QRgb px = qRgba(255, 255, 255, 0);
      if ((y / 40) % 3 == 0 && (x / 12) % 5 != 0) px = qRgba(0, 0, 0, 255);
      if ((y / 40) % 3 == 1 && x < 900) px = qRgba(200, 30, 30, (x * 255) / 900);
      if ((y / 40) % 3 == 2 && (random() & 7) == 0) px = qRgba(20, 20, 120, 255);
      line[x] = px;
    }
  }
  return img;
}

// The image as Qt's PNG writer writes it.
inline std::vector<std::uint8_t> png_of(const QImage& img) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "png");
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace bench
