// An image file of any format the decoders know, to a page image at 576 dots.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/os/gui.h"
#include "agent/render/render.h"

namespace {

// While an input is decoded, every block of memory that the decoding is given comes filled with
// these four bytes over and over, as a worker's memory comes with what its earlier tickets left.
std::atomic<bool> g_filling{false};
std::atomic<std::uint32_t> g_left_in_memory{0};
// Set while calloc runs: its blocks must come zeroed, and AddressSanitizer does not clear again the
// large ones (fresh from the system), so those are left as they are.
thread_local bool t_in_calloc = false;

void fill_new_block(const volatile void* block, std::size_t size) {
  if (!g_filling.load(std::memory_order_relaxed) || t_in_calloc || block == nullptr) return;
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(block));
  const std::uint32_t left = g_left_in_memory.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < size && i < 4; ++i) bytes[i] = static_cast<unsigned char>(left >> (8 * i));
  for (std::size_t done = 4; done < size; done *= 2) {
    std::memcpy(bytes + done, bytes, std::min(done, size - done));
  }
}

void freed_block(const volatile void*) {}

}  // namespace

// AddressSanitizer's own calloc, which this one wraps (its `calloc` is weak for such a wrapper).
extern "C" void* __interceptor_calloc(std::size_t count, std::size_t size);

extern "C" void* calloc(std::size_t count, std::size_t size) {
  t_in_calloc = true;
  void* block = __interceptor_calloc(count, size);
  t_in_calloc = false;
  return block;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Qt's application object first, as the agent and its render workers have it.
  static const auto qt = std::make_unique<agent::QtApplication>(agent::QtMode::core);
  if (__sanitizer_install_malloc_and_free_hooks(fill_new_block, freed_block) == 0) std::abort();
  return 0;
}

namespace {

// The page, or the message of the fault, that `decoders` make of the input.
struct Outcome {
  std::vector<agent::PageImage> pages;
  std::string error;
};

bool same(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.pages.size() != b.pages.size()) return false;
  for (std::size_t i = 0; i < a.pages.size(); ++i) {
    if (a.pages[i].width != b.pages[i].width || a.pages[i].height != b.pages[i].height ||
        a.pages[i].pixels != b.pages[i].pixels) {
      return false;
    }
  }
  return true;
}

// Decodes the input with every block of memory the decoding gets filled with `left`.
Outcome decode(std::span<const std::uint8_t> input, agent::ImageDecoders decoders, std::uint32_t left) {
  Outcome o;
  g_left_in_memory = left;
  g_filling = true;
  try {
    o.pages = agent::image_to_images(input, 576, decoders);
  } catch (const agent::PayloadError& e) {
    o.error = std::string("payload: ") + e.what();
  } catch (const std::runtime_error& e) {  // a decoded image that can't be converted: an internal error
    o.error = std::string("internal: ") + e.what();
  }
  g_filling = false;
  return o;
}

// What the memory holds for one decoding, and for the other its complement: every bit of a pixel
// left as the memory held it differs between the two, and no pixel format reads both alike (as
// the bytes x and 255 - x, each repeated, read alike as colour at that alpha over white).
constexpr std::uint32_t LEFT = 0x0F963C5A;

}  // namespace

// Every input gives one page at 576 dots or a fault; the fast paths (libspng, libjpeg-turbo) give
// exactly what Qt's decoding gives, fault included; and each gives the same again when the memory
// it gets holds something else: the page depends on the input's bytes alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent;
  const std::span<const std::uint8_t> input(data, size);
  const Outcome fast = decode(input, ImageDecoders::fastest, LEFT);
  if (fast.error.empty() && (fast.pages.size() != 1 || fast.pages[0].width != 576 || fast.pages[0].height < 1 ||
                             fast.pages[0].pixels.size() != static_cast<std::size_t>(576) * fast.pages[0].height)) {
    std::abort();
  }
  const Outcome qt = decode(input, ImageDecoders::qt_only, LEFT);
  if (!same(fast, qt)) std::abort();
  if (!same(decode(input, ImageDecoders::fastest, ~LEFT), fast)) std::abort();
  if (!same(decode(input, ImageDecoders::qt_only, ~LEFT), qt)) std::abort();
  return 0;
}
