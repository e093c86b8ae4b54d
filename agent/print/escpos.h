#pragma once
// The ESC/POS byte stream of one ticket: initialisation, left justification, each page as GS v 0
// raster bands, feed, partial cut and drawer pulse; and a decoder of those bands for previews.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/image/dots.h"
#include "agent/image/page.h"

namespace agent {

inline constexpr int BAND_ROWS = 128;  // the most pixel rows that one GS v 0 command carries

inline constexpr std::uint8_t ESC = 0x1B;
inline constexpr std::uint8_t GS = 0x1D;
inline constexpr std::array<std::uint8_t, 2> INIT = {ESC, 0x40};              // ESC @: initialise the printer
inline constexpr std::array<std::uint8_t, 3> ALIGN_LEFT = {ESC, 0x61, 0x00};  // ESC a 0: left justification
inline constexpr std::array<std::uint8_t, 3> ALIGN_CENTER = {ESC, 0x61, 0x01};  // ESC a 1: centring

using Bytes = std::vector<std::uint8_t>;

struct TicketOptions {
  int threshold = 160;
  bool dither = false;
  int left_pad = 0;
  int feed_lines = 4;
  bool do_cut = true;
  bool drawer = false;
  DotRule dot_rule() const { return {threshold, dither, left_pad}; }
};

// ESC d n with n = lines clamped to 0..255; nothing for 0.
Bytes feed(int lines);
Bytes cut(bool partial = true);
// Pin 0 drives drawer-connector pin 2; any other value pin 5.
Bytes open_drawer(int pin = 0);
// The drawer opened alone: ESC @, then the pulse a ticket ends with (pin 2). 7 bytes.
Bytes drawer_stream();
// One page as GS v 0 bands of at most BAND_ROWS rows, after `left_pad` white columns at its left.
Bytes raster(const PageImage& img, int threshold = 160, bool dither = false, int left_pad = 0);
Bytes build_ticket(const std::vector<PageImage>& images, const TicketOptions& options = {});
// The same ticket from pages already reduced by options.dot_rule() (to_dots), as the render workers
// hand them back; the options' rule itself is not applied again.
Bytes build_dot_ticket(const std::vector<DotImage>& pages, const TicketOptions& options = {});
// The largest preview decode_raster_preview makes, in pixels: 256 Mi, a ticket 576 dots wide and
// over 400000 rows high (a receipt of 3000 rows is under 2 million).
inline constexpr std::size_t PREVIEW_MAX_PIXELS = std::size_t{1} << 28;
// The raster bands of a stream pasted one below the other; nothing when the stream has no band
// with dots in it.
std::optional<PageImage> decode_raster_preview(std::span<const std::uint8_t> data);

// The commands met in a raw ESC/POS stream, for a summary of what reached a printer.
struct StreamSummary {
  int initialise = 0;              // ESC @
  int justification = 0;           // ESC a n
  int bands = 0;                   // GS v 0 raster bands
  long long band_rows = 0;         // their rows added up
  int widest_band_dots = 0;        // the widest band, in dots
  long long feed_lines = 0;        // ESC d n, n added up
  int line_feeds = 0;              // LF
  int full_cuts = 0;               // GS V 0 / 48 / 65
  int partial_cuts = 0;            // GS V 1 / 49 / 66
  int drawer_pulses = 0;           // ESC p
  long long other_bytes = 0;       // bytes of no command above (text, other commands)
  bool cut_short = false;          // the stream ends inside a command
};
StreamSummary summarize_stream(std::span<const std::uint8_t> data);
// One line: "ESC/POS: inicializar 1, justificación 1, 1 banda de raster (576 x 47 puntos), avance 4
// líneas, corte parcial 1, gaveta 0".
std::string describe(const StreamSummary& s);
// Whether `data` is a raw ESC/POS stream: it starts with ESC @, or holds a raster band.
bool looks_like_escpos(std::span<const std::uint8_t> data);

}  // namespace agent
