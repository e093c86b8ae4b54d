#include "agent/print/escpos.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "agent/base/parallel.h"

namespace agent {

namespace {

// GS v 0 header: GS v 0 m xL xH yL yH.
constexpr std::size_t BAND_HEADER_BYTES = 8;
constexpr std::size_t DRAWER_BYTES = 5;
constexpr std::size_t CUT_BYTES = 4;

template <std::size_t N>
void append_bytes(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_bytes(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

int padded_width(const PageImage& img, int left_pad) { return img.width + std::max(left_pad, 0); }

// The bytes of the GS v 0 bands of `height` rows of `bpr` bytes.
std::size_t raster_size(int height, int bpr) {
  const auto rows = static_cast<std::size_t>(std::max(height, 0));
  const std::size_t bands = (rows + BAND_ROWS - 1) / BAND_ROWS;
  return bands * BAND_HEADER_BYTES + rows * static_cast<std::size_t>(std::max(bpr, 0));
}

std::size_t raster_size(const PageImage& img, int left_pad) {
  return raster_size(img.height, dot_row_bytes(padded_width(img, left_pad)));
}

std::size_t raster_size(const DotImage& dots) { return raster_size(dots.height, dots.bytes_per_row); }

// Writes the heads of the GS v 0 bands of `height` rows of `bpr` bytes, raster_size bytes from
// `data`; row y of the page then goes to band_row(data, y, bpr).
void write_band_heads(std::uint8_t* data, int height, int bpr) {
  const auto band_bytes = BAND_HEADER_BYTES + static_cast<std::size_t>(BAND_ROWS) * bpr;
  for (int y0 = 0, band = 0; y0 < height; y0 += BAND_ROWS, ++band) {
    const int rows = std::min(BAND_ROWS, height - y0);
    std::uint8_t* h = data + static_cast<std::size_t>(band) * band_bytes;
    // GS v 0 m xL xH yL yH: print raster bit image; counts low byte first.
    h[0] = GS;
    h[1] = 0x76;                                   // v
    h[2] = 0x30;                                   // 0
    h[3] = 0x00;                                   // m = 0: normal size
    h[4] = static_cast<std::uint8_t>(bpr & 0xFF);  // xL, xH: bytes per row
    h[5] = static_cast<std::uint8_t>((bpr >> 8) & 0xFF);
    h[6] = static_cast<std::uint8_t>(rows & 0xFF);  // yL, yH: rows in this band
    h[7] = static_cast<std::uint8_t>((rows >> 8) & 0xFF);
  }
}

std::uint8_t* band_row(std::uint8_t* data, int y, int bpr) {
  const auto band = static_cast<std::size_t>(y / BAND_ROWS);
  return data + (band + 1) * BAND_HEADER_BYTES + static_cast<std::size_t>(y) * bpr;
}

// Writes the GS v 0 bands of one page, raster_size bytes from `data`, packing the rows straight
// into their place.
void write_raster(std::uint8_t* data, const PageImage& img, int threshold, bool dither, int left_pad) {
  const int height = std::max(img.height, 0);
  if (height == 0) return;
  const int bpr = dot_row_bytes(padded_width(img, left_pad));
  write_band_heads(data, height, bpr);
  reduce_to_dots(img, {threshold, dither, left_pad}, [&](int y) { return band_row(data, y, bpr); });
}

// The bands of a page already reduced: each band's rows follow each other in the page as in the
// stream, one copy a band.
void write_raster(std::uint8_t* data, const DotImage& dots) {
  const int height = std::max(dots.height, 0);
  if (height == 0 || dots.bytes_per_row <= 0) return;
  const auto bpr = static_cast<std::size_t>(dots.bytes_per_row);
  if (dots.packed.size() < bpr * static_cast<std::size_t>(height)) throw std::invalid_argument("dot image cut short");
  write_band_heads(data, height, dots.bytes_per_row);
  for (int y0 = 0; y0 < height; y0 += BAND_ROWS) {
    const int rows = std::min(BAND_ROWS, height - y0);
    std::memcpy(band_row(data, y0, dots.bytes_per_row), dots.packed.data() + static_cast<std::size_t>(y0) * bpr,
                static_cast<std::size_t>(rows) * bpr);
  }
}

void append_raster(Bytes& out, const PageImage& img, int threshold, bool dither, int left_pad) {
  const std::size_t base = out.size();
  out.resize(base + raster_size(img, left_pad));
  write_raster(out.data() + base, img, threshold, dither, left_pad);
}

// The most threads one ticket's pages are reduced on.
constexpr std::size_t MAX_TICKET_THREADS = 8;

// The pages' bands, each page at `offsets[i]` of `data`. The pages of a long ticket are
// independent of each other: they are reduced on several threads at once. (A page's own rows are
// not split: packing a receipt page takes less time than starting threads for it would.)
void write_rasters(std::uint8_t* data, const std::vector<PageImage>& images, const std::vector<std::size_t>& offsets,
                   const TicketOptions& options) {
  for_each_part(images.size(), MAX_TICKET_THREADS, [&](std::size_t i) {
    write_raster(data + offsets[i], images[i], options.threshold, options.dither, options.left_pad);
  });
}

// Eight grey pixels for each packed byte: bit 1 is black (0), bit 0 white (255), MSB leftmost.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_unpack_table() {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) table[b][k] = (b & (0x80 >> k)) ? 0 : 255;
  }
  return table;
}
constexpr auto UNPACK = make_unpack_table();

struct Band {
  std::size_t start = 0;  // offset of the band data in the stream
  std::size_t bytes_per_row = 0;
  std::size_t rows = 0;
};

// Offset of the next GS v 0 marker (1D 76 30) at or after `from`, or the data's size when none.
std::size_t find_marker(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t n = data.size();
  while (from + 3 <= n) {
    const void* hit = std::memchr(data.data() + from, GS, n - from - 2);
    if (hit == nullptr) return n;
    const auto k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
    if (data[k + 1] == 0x76 && data[k + 2] == 0x30) return k;  // GS v 0
    from = k + 1;
  }
  return n;
}

}  // namespace

Bytes feed(int lines) {
  const int n = std::clamp(lines, 0, 255);
  if (n == 0) return {};
  return {ESC, 0x64, static_cast<std::uint8_t>(n)};  // ESC d n: print and feed n lines
}

Bytes cut(bool partial) {
  if (partial) return {GS, 0x56, 0x42, 0x00};  // GS V 66 0: feed to the cutter, partial cut
  return {GS, 0x56, 0x41, 0x00};               // GS V 65 0: feed to the cutter, full cut
}

Bytes open_drawer(int pin) {
  // ESC p m t1 t2: m 0 = connector pin 2, 1 = pin 5; 25 x 2 ms on, 250 x 2 ms off.
  return {ESC, 0x70, static_cast<std::uint8_t>(pin == 0 ? 0x00 : 0x01), 0x19, 0xFA};
}

Bytes drawer_stream() {
  // The printer is reset first, so that a half-received command of an earlier stream can't
  // swallow the pulse; nothing is fed or cut.
  Bytes out(INIT.begin(), INIT.end());
  const Bytes pulse = open_drawer(0);
  out.insert(out.end(), pulse.begin(), pulse.end());
  return out;
}


Bytes raster(const PageImage& img, int threshold, bool dither, int left_pad) {
  Bytes out;
  append_raster(out, img, threshold, dither, left_pad);
  return out;
}

namespace {

// The ticket around the pages' bands: `band_bytes(page)` is the size of a page's bands and
// `write(data, offsets)` writes every page's bands at its offset of `data`.
template <typename Page, typename BandBytes, typename Write>
Bytes frame_ticket(const std::vector<Page>& pages, const TicketOptions& options, BandBytes band_bytes, Write write) {
  const Bytes feed_bytes = feed(options.feed_lines);
  std::size_t total = INIT.size() + ALIGN_LEFT.size() + feed_bytes.size();
  for (const Page& page : pages) total += band_bytes(page);
  if (options.do_cut) total += CUT_BYTES;
  if (options.drawer) total += DRAWER_BYTES;

  Bytes out;
  out.reserve(total);
  append_bytes(out, INIT);
  append_bytes(out, ALIGN_LEFT);
  // Pages follow each other with no feed or cut between them: one job is one ticket.
  std::vector<std::size_t> offsets;
  std::size_t end = out.size();
  for (const Page& page : pages) {
    offsets.push_back(end);
    end += band_bytes(page);
  }
  out.resize(end);
  write(out.data(), offsets);
  append_bytes(out, feed_bytes);
  if (options.do_cut) append_bytes(out, cut(true));
  // The pulse comes last, after the cut.
  if (options.drawer) append_bytes(out, open_drawer(0));
  return out;
}

}  // namespace

Bytes build_ticket(const std::vector<PageImage>& images, const TicketOptions& options) {
  return frame_ticket(
      images, options, [&](const PageImage& page) { return raster_size(page, options.left_pad); },
      [&](std::uint8_t* data, const std::vector<std::size_t>& offsets) { write_rasters(data, images, offsets, options); });
}

Bytes build_dot_ticket(const std::vector<DotImage>& pages, const TicketOptions& options) {
  return frame_ticket(
      pages, options, [](const DotImage& page) { return raster_size(page); },
      [&](std::uint8_t* data, const std::vector<std::size_t>& offsets) {
        for (std::size_t i = 0; i < pages.size(); ++i) write_raster(data + offsets[i], pages[i]);
      });
}

std::optional<PageImage> decode_raster_preview(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  std::vector<Band> bands;
  std::size_t width_bytes = 0;
  std::size_t height = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t k = find_marker(data, i);
    if (k == n) break;
    if (n - k < BAND_HEADER_BYTES) break;  // header cut off
    if (data[k + 3] != 0x00) break;        // only m = 0 (normal size) bands are understood
    Band band;
    band.bytes_per_row = data[k + 4] | (static_cast<std::size_t>(data[k + 5]) << 8);
    band.rows = data[k + 6] | (static_cast<std::size_t>(data[k + 7]) << 8);
    band.start = k + BAND_HEADER_BYTES;
    const std::size_t length = band.bytes_per_row * band.rows;
    if (length > n - band.start) break;  // band data cut off
    i = band.start + length;
    // A band 0 bytes wide or 0 rows high carries no dots: it adds nothing to the picture (counted,
    // it would let a few header bytes demand any height).
    if (length == 0) continue;
    // The preview stays within PREVIEW_MAX_PIXELS: it ends before a band that would pass it.
    const std::size_t width = std::max(width_bytes, band.bytes_per_row);
    if (width * 8 * (height + band.rows) > PREVIEW_MAX_PIXELS) break;
    width_bytes = width;
    height += band.rows;
    bands.push_back(band);
  }
  if (bands.empty()) return std::nullopt;

  PageImage img;
  img.width = static_cast<int>(width_bytes * 8);
  img.height = static_cast<int>(height);
  img.pixels.assign(width_bytes * 8 * height, 255);
  std::uint8_t* dst = img.pixels.data();
  for (const Band& band : bands) {
    const std::uint8_t* src = data.data() + band.start;
    for (std::size_t r = 0; r < band.rows; ++r) {
      for (std::size_t b = 0; b < band.bytes_per_row; ++b) std::memcpy(dst + 8 * b, UNPACK[src[b]].data(), 8);
      src += band.bytes_per_row;
      dst += static_cast<std::size_t>(img.width);
    }
  }
  return img;
}

StreamSummary summarize_stream(std::span<const std::uint8_t> data) {
  StreamSummary s;
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Whether `count` bytes of the command at i are there; marks the stream cut short if not.
  const auto has = [&](std::size_t count) {
    if (n - i >= count) return true;
    s.cut_short = true;
    return false;
  };
  while (i < n) {
    const std::uint8_t b = data[i];
    if (b == ESC && i + 1 < n && data[i + 1] == 0x40) {
      ++s.initialise;
      i += 2;
    } else if (b == ESC && i + 1 < n && data[i + 1] == 0x61) {
      if (!has(3)) break;
      ++s.justification;
      i += 3;
    } else if (b == ESC && i + 1 < n && data[i + 1] == 0x64) {
      if (!has(3)) break;
      s.feed_lines += data[i + 2];
      i += 3;
    } else if (b == ESC && i + 1 < n && data[i + 1] == 0x70) {
      if (!has(DRAWER_BYTES)) break;
      ++s.drawer_pulses;
      i += DRAWER_BYTES;
    } else if (b == GS && i + 2 < n && data[i + 1] == 0x76 && data[i + 2] == 0x30) {
      if (!has(BAND_HEADER_BYTES)) break;
      const std::size_t bytes_per_row = data[i + 4] | (static_cast<std::size_t>(data[i + 5]) << 8);
      const std::size_t rows = data[i + 6] | (static_cast<std::size_t>(data[i + 7]) << 8);
      if (!has(BAND_HEADER_BYTES + bytes_per_row * rows)) break;
      ++s.bands;
      s.band_rows += static_cast<long long>(rows);
      s.widest_band_dots = std::max(s.widest_band_dots, static_cast<int>(bytes_per_row * 8));
      i += BAND_HEADER_BYTES + bytes_per_row * rows;
    } else if (b == GS && i + 1 < n && data[i + 1] == 0x56) {
      if (!has(3)) break;
      const std::uint8_t m = data[i + 2];
      const bool with_feed = m == 65 || m == 66;  // function B: GS V m n
      if (m == 0 || m == 48 || m == 65) ++s.full_cuts;
      else if (m == 1 || m == 49 || m == 66) ++s.partial_cuts;
      else s.other_bytes += 3;
      if (with_feed && !has(4)) break;
      i += with_feed ? 4 : 3;
    } else {
      if (b == 0x0A) ++s.line_feeds;
      else ++s.other_bytes;
      ++i;
    }
  }
  return s;
}

std::string describe(const StreamSummary& s) {
  std::string line = "ESC/POS: inicializar " + std::to_string(s.initialise) + ", justificación " +
                     std::to_string(s.justification) + ", " + std::to_string(s.bands) +
                     (s.bands == 1 ? " banda" : " bandas") + " de raster (" + std::to_string(s.widest_band_dots) +
                     " x " + std::to_string(s.band_rows) + " puntos), avance " + std::to_string(s.feed_lines) +
                     (s.feed_lines == 1 ? " línea" : " líneas") + ", corte parcial " + std::to_string(s.partial_cuts) +
                     ", corte total " + std::to_string(s.full_cuts) + ", gaveta " + std::to_string(s.drawer_pulses);
  if (s.line_feeds > 0) line += ", saltos de línea " + std::to_string(s.line_feeds);
  if (s.other_bytes > 0) line += ", otros bytes " + std::to_string(s.other_bytes);
  if (s.cut_short) line += "; el flujo termina a mitad de un comando";
  return line;
}

bool looks_like_escpos(std::span<const std::uint8_t> data) {
  if (data.size() >= 2 && data[0] == ESC && data[1] == 0x40) return true;
  return find_marker(data, 0) != data.size();
}

}  // namespace agent
