// The frames between the agent and a render worker: each head reads back as it was written, and
// the agent takes no head that breaks the rules, whatever a worker sends.
#include "agent/render/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace agent {
namespace {

template <std::size_t N>
void put32(std::array<std::uint8_t, N>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(Wire, HeadsReadBackAsTheyWereWritten) {
  RenderRequest request;
  request.kind = RenderKind::pdf_page;
  request.width_px = 576;
  request.page = 19;
  request.announce_count = true;
  request.content_size = MAX_WIRE_CONTENT;
  const auto r = decode_request_head(encode(request));
  ASSERT_TRUE(r);
  EXPECT_EQ(RenderKind::pdf_page, r->kind);
  EXPECT_EQ(576u, r->width_px);
  EXPECT_EQ(19u, r->page);
  EXPECT_TRUE(r->announce_count);
  EXPECT_EQ(MAX_WIRE_CONTENT, r->content_size);
  EXPECT_EQ(PageForm::grey, r->form);

  // A page asked for as dots, by threshold or diffusion, behind the widest margin.
  for (const PageForm form : {PageForm::threshold, PageForm::dither}) {
    RenderRequest dots;
    dots.kind = RenderKind::image;
    dots.width_px = 2048;
    dots.form = form;
    dots.threshold = 254;
    dots.left_pad = 200;
    const auto d = decode_request_head(encode(dots));
    ASSERT_TRUE(d);
    EXPECT_EQ(form, d->form);
    EXPECT_EQ(254, d->threshold);
    EXPECT_EQ(200u, d->left_pad);
  }

  RenderAnswer answer;
  answer.page_count = 20;
  answer.message_size = 12;
  answer.width = 576;
  answer.height = 2160;
  answer.rendered_width = 577;
  answer.rendered_height = 2163;
  answer.scale = 2.5415;
  answer.pixels_shared = true;
  const auto a = decode_answer_head(encode(answer));
  ASSERT_TRUE(a);
  EXPECT_EQ(RenderStatus::ok, a->status);
  EXPECT_EQ(20u, a->page_count);
  EXPECT_EQ(12u, a->message_size);
  EXPECT_EQ(576u, a->width);
  EXPECT_EQ(2160u, a->height);
  EXPECT_EQ(577u, a->rendered_width);
  EXPECT_EQ(2163u, a->rendered_height);
  EXPECT_EQ(2.5415, a->scale);
  EXPECT_TRUE(a->pixels_shared);
  EXPECT_FALSE(a->dots);
  EXPECT_EQ(576u * 2160u, page_bytes(*a));
  answer.dots = true;
  answer.width = 589;  // a 576-dot page behind 13 dots of margin: 74 bytes a row
  const auto d = decode_answer_head(encode(answer));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->dots);
  EXPECT_EQ(589u, d->width);
  EXPECT_EQ(74u * 2160u, page_bytes(*d));

  RenderAnswer counted;
  counted.status = RenderStatus::counted;
  counted.page_count = 7;
  const auto c = decode_answer_head(encode(counted));
  ASSERT_TRUE(c);
  EXPECT_EQ(RenderStatus::counted, c->status);
  EXPECT_EQ(7u, c->page_count);
  EXPECT_FALSE(c->pixels_shared);
}

TEST(Wire, HeadsThatBreakTheRulesAreRefused) {
  RenderRequest good_request;
  good_request.width_px = 576;
  struct RequestCase {
    std::string what;
    std::function<void(std::array<std::uint8_t, RENDER_REQUEST_SIZE>&)> spoil;
  };
  const std::vector<RequestCase> requests = {
      {"another magic", [](auto& b) { b[0] ^= 1; }},
      {"kind 0", [](auto& b) { b[4] = 0; }},
      {"kind 4", [](auto& b) { b[4] = 4; }},
      {"a flag byte of 2", [](auto& b) { b[5] = 2; }},
      {"the page count asked of an image", [](auto& b) { b[4] = static_cast<std::uint8_t>(RenderKind::image), b[5] = 1; }},
      {"width 0", [](auto& b) { put32(b, 8, 0); }},
      {"width 2249", [](auto& b) { put32(b, 8, 2249); }},
      {"content over the limit", [](auto& b) { put32(b, 16, static_cast<std::uint32_t>(MAX_WIRE_CONTENT + 1)); }},
      {"page form 3", [](auto& b) { b[6] = 3; }},
      {"dots of a sandbox check", [](auto& b) { b[4] = static_cast<std::uint8_t>(RenderKind::sandbox_check), b[6] = 1; }},
      {"threshold 0", [](auto& b) { b[6] = 1, b[7] = 0; }},
      {"threshold 255", [](auto& b) { b[6] = 1, b[7] = 255; }},
      {"a margin on a grey page", [](auto& b) { put32(b, 24, 8); }},
      {"a margin past the widest page", [](auto& b) { b[6] = 2, put32(b, 24, MAX_WIRE_WIDTH - 576 + 1); }},
  };
  for (const RequestCase& c : requests) {
    auto bytes = encode(good_request);
    ASSERT_TRUE(decode_request_head(bytes));
    c.spoil(bytes);
    EXPECT_FALSE(decode_request_head(bytes)) << c.what;
  }

  RenderAnswer good_answer;
  good_answer.width = 576;
  good_answer.height = 100;
  struct AnswerCase {
    std::string what;
    std::function<void(std::array<std::uint8_t, RENDER_ANSWER_SIZE>&)> spoil;
  };
  const std::vector<AnswerCase> answers = {
      {"another magic", [](auto& b) { b[3] ^= 0x80; }},
      {"status 5", [](auto& b) { b[4] = 5; }},
      {"a flag byte of 2", [](auto& b) { b[5] = 2; }},
      {"a failure with a page", [](auto& b) { b[4] = static_cast<std::uint8_t>(RenderStatus::payload_error); }},
      {"a failure said to be in shared memory",
       [](auto& b) {
         b[4] = static_cast<std::uint8_t>(RenderStatus::internal_error);
         b[5] = 1;
         put32(b, 16, 0);
         put32(b, 20, 0);
       }},
      {"a page count with a message",
       [](auto& b) {
         b[4] = static_cast<std::uint8_t>(RenderStatus::counted);
         put32(b, 12, 3);
         put32(b, 16, 0);
         put32(b, 20, 0);
       }},
      {"a message over the limit", [](auto& b) { put32(b, 12, MAX_WIRE_MESSAGE + 1); }},
      {"more pixels than a page may have", [](auto& b) { put32(b, 16, 2249), put32(b, 20, 32001); }},
      {"a dots flag of 2", [](auto& b) { b[6] = 2; }},
      {"a failure said to be dots",
       [](auto& b) {
         b[4] = static_cast<std::uint8_t>(RenderStatus::internal_error);
         b[6] = 1;
         put32(b, 16, 0);
         put32(b, 20, 0);
       }},
  };
  for (const AnswerCase& c : answers) {
    auto bytes = encode(good_answer);
    ASSERT_TRUE(decode_answer_head(bytes));
    c.spoil(bytes);
    EXPECT_FALSE(decode_answer_head(bytes)) << c.what;
  }
}

}  // namespace
}  // namespace agent
