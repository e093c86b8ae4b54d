#pragma once
// The frames between the agent and a render worker, over the worker's standard input and output:
// a request (what to render at which dot width) and its answer (a page image, or the failure).
// Fixed-size heads encoded and checked here; the content and the pixels follow them as they are
// (or the pixels wait in the memory the two share, as the answer says).
// The agent trusts nothing a worker says: every head is checked against the limits below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace agent {

enum class RenderKind : std::uint8_t {
  pdf_page = 1,       // one page of a PDF (and the document's page count)
  image = 2,          // an image file
  sandbox_check = 3,  // the worker tries what its sandbox forbids and reports each outcome
};

enum class RenderStatus : std::uint8_t {
  ok = 0,
  payload_error = 1,   // the content can't be used: the message is the user's (HTTP 400)
  internal_error = 2,  // loading or rendering failed in another way (HTTP 500)
  out_of_memory = 3,   // the worker ran into its memory limit
  counted = 4,         // pdf_page asked to announce: the document is open and has page_count
                       // pages; the page's own answer follows
};

// The largest content a request carries: a request body's whole size.
inline constexpr std::uint64_t MAX_WIRE_CONTENT = 16ull << 20;
// The widest page on the wire, in dots: 2048 and the largest left margin.
inline constexpr std::uint32_t MAX_WIRE_WIDTH = 2248;
// The largest page image an answer carries: the widest page, by the height limit.
inline constexpr std::uint64_t MAX_WIRE_PIXELS = std::uint64_t{MAX_WIRE_WIDTH} * 32000;
inline constexpr std::uint32_t MAX_WIRE_MESSAGE = 64 << 10;

// What comes back for a page: its grey pixels, or its dots (escpos.h's to_dots, by the
// request's threshold, diffusion and left pad).
enum class PageForm : std::uint8_t { grey = 0, threshold = 1, dither = 2 };

struct RenderRequest {
  RenderKind kind = RenderKind::pdf_page;
  std::uint32_t width_px = 0;
  std::uint32_t page = 0;
  bool announce_count = false;     // pdf_page: send a `counted` answer once the document is open
  std::uint64_t content_size = 0;  // the content's bytes follow the head
  PageForm form = PageForm::grey;  // pdf_page and image
  std::uint8_t threshold = 160;    // threshold: 1 to 254
  std::uint32_t left_pad = 0;      // threshold and dither: white dots before the page, within
                                   // MAX_WIRE_WIDTH with the page
};
inline constexpr std::size_t RENDER_REQUEST_SIZE = 32;
std::array<std::uint8_t, RENDER_REQUEST_SIZE> encode(const RenderRequest& head);
// Nothing for bytes that are no request head within the limits.
std::optional<RenderRequest> decode_request_head(const std::array<std::uint8_t, RENDER_REQUEST_SIZE>& bytes);

struct RenderAnswer {
  RenderStatus status = RenderStatus::ok;
  std::uint32_t page_count = 0;      // pdf_page: the document's pages
  std::uint32_t message_size = 0;    // the message's bytes follow the head (UTF-8)
  std::uint32_t width = 0;           // ok: the page image, whose pixels follow the message
  std::uint32_t height = 0;
  std::uint32_t rendered_width = 0;  // pdf_page: the page as drawn, before fitting, and its scale
  std::uint32_t rendered_height = 0;
  double scale = 0;
  bool pixels_shared = false;        // ok: the pixels are in the shared page memory, not after the message
  bool dots = false;                 // ok: the page as dots, packed rows of `width` dots (the pad
                                     // included), eight to a byte, not grey pixels
};
// The bytes of an answer's page: a byte a pixel, or its packed rows.
std::uint64_t page_bytes(const RenderAnswer& head);
inline constexpr std::size_t RENDER_ANSWER_SIZE = 40;
std::array<std::uint8_t, RENDER_ANSWER_SIZE> encode(const RenderAnswer& head);
std::optional<RenderAnswer> decode_answer_head(const std::array<std::uint8_t, RENDER_ANSWER_SIZE>& bytes);

}  // namespace agent
