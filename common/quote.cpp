/*
 * Turns arbitrary bytes into quoted text by consuming a view from the front. Quote has DecodeUtf8
 * take one code point, writes it as a short escape, as its own bytes or as fixed-width hex, then
 * drops the bytes it used. Bytes that do not decode are escaped singly, so each round removes at
 * least one byte and the loop ends.
 */
#include "common/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace common {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that are not printed as they are: controls, format characters, separators other
// than the ASCII space, surrogates, private use, noncharacters, and the large unassigned blocks.
// Sorted, so a binary search decides.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FA1E, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool IsPrintable(char32_t c) {
  // Finds the first range starting after `c`, so the one before it is the only range that can hold
  // `c`. For U+00E9 that search stops at 0x0600, the step back lands on 0x00AD, and 0xE9 lies past
  // its end: printable.
  auto it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), c,
                             [](char32_t value, const Range& r) { return value < r.first; });
  if (it == std::begin(kUnprintable)) return true;
  --it;
  return c > it->last;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns the number of bytes taken, or 0 when
// the sequence is invalid (truncated, overlong, a surrogate or beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view s, char32_t& out) {
  // `char` may be signed, and without the cast bytes from 0x80 up could compare as negative. `s`
  // must not be empty, since byte 0 is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t length;
  char32_t min;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, min = 0x80, out = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, min = 0x800, out = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, min = 0x10000, out = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its minimum of 0x800,
  // and F4 90 80 80 to 0x110000.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

// Writes exactly `digits` digits, highest first, keeping leading zeros.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t c;
    const std::size_t length = DecodeUtf8(text, c);
    if (length == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(c)) {
          out.append(text.substr(0, length));
        } else if (c < 0x80) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += "\\U";
          AppendHex(out, c, 8);
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace common
