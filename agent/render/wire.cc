#include "agent/render/wire.h"

#include <cstring>

namespace agent {

namespace {

constexpr std::uint32_t REQUEST_MAGIC = 0x3151524D;  // "MRQ1"
constexpr std::uint32_t ANSWER_MAGIC = 0x3141524D;   // "MRA1"

// Little-endian fields at fixed offsets.
template <class T>
void put(std::uint8_t* at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}
template <class T>
T get(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

std::array<std::uint8_t, RENDER_REQUEST_SIZE> encode(const RenderRequest& head) {
  std::array<std::uint8_t, RENDER_REQUEST_SIZE> out{};
  put<std::uint32_t>(&out[0], REQUEST_MAGIC);
  out[4] = static_cast<std::uint8_t>(head.kind);
  out[5] = head.announce_count ? 1 : 0;
  put<std::uint32_t>(&out[8], head.width_px);
  put<std::uint32_t>(&out[12], head.page);
  put<std::uint64_t>(&out[16], head.content_size);
  out[6] = static_cast<std::uint8_t>(head.form);
  out[7] = head.threshold;
  put<std::uint32_t>(&out[24], head.left_pad);
  return out;
}

std::optional<RenderRequest> decode_request_head(const std::array<std::uint8_t, RENDER_REQUEST_SIZE>& bytes) {
  if (get<std::uint32_t>(&bytes[0]) != REQUEST_MAGIC) return std::nullopt;
  RenderRequest head;
  const std::uint8_t kind = bytes[4];
  if (kind < 1 || kind > 3) return std::nullopt;
  head.kind = static_cast<RenderKind>(kind);
  if (bytes[5] > 1 || (bytes[5] == 1 && head.kind != RenderKind::pdf_page)) return std::nullopt;
  head.announce_count = bytes[5] == 1;
  head.width_px = get<std::uint32_t>(&bytes[8]);
  head.page = get<std::uint32_t>(&bytes[12]);
  head.content_size = get<std::uint64_t>(&bytes[16]);
  if (head.content_size > MAX_WIRE_CONTENT) return std::nullopt;
  if (head.kind != RenderKind::sandbox_check && (head.width_px < 1 || head.width_px > MAX_WIRE_WIDTH)) return std::nullopt;
  if (bytes[6] > 2 || (bytes[6] != 0 && head.kind == RenderKind::sandbox_check)) return std::nullopt;
  head.form = static_cast<PageForm>(bytes[6]);
  head.threshold = bytes[7];
  head.left_pad = get<std::uint32_t>(&bytes[24]);
  if (head.form == PageForm::threshold && (head.threshold < 1 || head.threshold > 254)) return std::nullopt;
  if (head.form == PageForm::grey ? head.left_pad != 0 : head.left_pad > MAX_WIRE_WIDTH - head.width_px) {
    return std::nullopt;
  }
  return head;
}

std::array<std::uint8_t, RENDER_ANSWER_SIZE> encode(const RenderAnswer& head) {
  std::array<std::uint8_t, RENDER_ANSWER_SIZE> out{};
  put<std::uint32_t>(&out[0], ANSWER_MAGIC);
  out[4] = static_cast<std::uint8_t>(head.status);
  out[5] = head.pixels_shared ? 1 : 0;
  out[6] = head.dots ? 1 : 0;
  put<std::uint32_t>(&out[8], head.page_count);
  put<std::uint32_t>(&out[12], head.message_size);
  put<std::uint32_t>(&out[16], head.width);
  put<std::uint32_t>(&out[20], head.height);
  put<std::uint32_t>(&out[24], head.rendered_width);
  put<std::uint32_t>(&out[28], head.rendered_height);
  std::uint64_t scale_bits = 0;
  std::memcpy(&scale_bits, &head.scale, sizeof scale_bits);
  put<std::uint64_t>(&out[32], scale_bits);
  return out;
}

std::optional<RenderAnswer> decode_answer_head(const std::array<std::uint8_t, RENDER_ANSWER_SIZE>& bytes) {
  if (get<std::uint32_t>(&bytes[0]) != ANSWER_MAGIC) return std::nullopt;
  RenderAnswer head;
  const std::uint8_t status = bytes[4];
  if (status > 4) return std::nullopt;
  head.status = static_cast<RenderStatus>(status);
  if (bytes[5] > 1 || (bytes[5] == 1 && head.status != RenderStatus::ok)) return std::nullopt;
  head.pixels_shared = bytes[5] == 1;
  if (bytes[6] > 1 || (bytes[6] == 1 && head.status != RenderStatus::ok)) return std::nullopt;
  head.dots = bytes[6] == 1;
  head.page_count = get<std::uint32_t>(&bytes[8]);
  head.message_size = get<std::uint32_t>(&bytes[12]);
  head.width = get<std::uint32_t>(&bytes[16]);
  head.height = get<std::uint32_t>(&bytes[20]);
  head.rendered_width = get<std::uint32_t>(&bytes[24]);
  head.rendered_height = get<std::uint32_t>(&bytes[28]);
  const std::uint64_t scale_bits = get<std::uint64_t>(&bytes[32]);
  std::memcpy(&head.scale, &scale_bits, sizeof scale_bits);
  if (head.message_size > MAX_WIRE_MESSAGE) return std::nullopt;
  if (static_cast<std::uint64_t>(head.width) * head.height > MAX_WIRE_PIXELS) return std::nullopt;
  if (head.status != RenderStatus::ok && (head.width != 0 || head.height != 0)) return std::nullopt;
  if (head.status == RenderStatus::counted && head.message_size != 0) return std::nullopt;
  return head;
}

std::uint64_t page_bytes(const RenderAnswer& head) {
  const std::uint64_t row = head.dots ? (std::uint64_t{head.width} + 7) / 8 : head.width;
  return row * head.height;
}

}  // namespace agent
