#pragma once
// Small text helpers shared by the modules: Unicode trimming and lower-casing of UTF-8 text,
// reading whole numbers, UTF-8 checks, quoting a text for a log line or message, rounding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent {

// True for the characters that Unicode counts as white space (also the ASCII separators
// U+001C..U+001F, as str.isspace does).
bool is_unicode_space(char32_t c);

// Trims Unicode white space at both ends of UTF-8 text.
std::string trim(std::string_view text);

// Unicode lower-casing of UTF-8 text (simple case mapping).
std::string to_lower(std::string_view text);

// Reads a decimal whole number with an optional sign and optional white space around it
// (" 42 ", "+7", "-3"); "3.5", "", "1e3" and "abc" give nothing. A value too large for long long
// saturates at that end, so range tests still see it out of range.
std::optional<long long> parse_whole_number(std::string_view text);

// One step of UTF-8 decoding at byte `at` (< bytes.size()): the code point and the bytes it took,
// or, for an ill-formed sequence, `valid` false, U+FFFD and the length of its maximal subpart (at
// least one byte), which is what one U+FFFD stands for (Unicode 15, section 3.9).
struct Utf8Step {
  char32_t code = 0xFFFD;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t at);

// True when `bytes` is well-formed UTF-8. On failure `where` gets the offset of the first bad byte.
bool is_valid_utf8(std::string_view bytes, std::size_t* where = nullptr);

// Decodes UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_with_replacement(std::span<const std::uint8_t> bytes);

// UTF-8 <-> code points. The input of to_u32 must be valid UTF-8 (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

// The text as a quoted literal: between single quotes, or double quotes when it holds a single
// quote and no double quote; backslash and the quote escaped; \t \n \r; other non-printable
// characters as \xhh, \uhhhh or \Uhhhhhhhh.
std::string quote_literal(std::string_view utf8);

// Rounds to the nearest whole number, an exact half going to the even neighbour.
long long round_half_even(double value);

}  // namespace agent
