// The %q quoting over arbitrary bytes.
//
// Properties:
//   - Unquote(Quote(s)) == s: the quoted form loses nothing, whatever the bytes;
//   - the quoted form is valid UTF-8 between two double quotes, with no raw control character
//     (C0, DEL or C1) and no unescaped double quote inside.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/quote.h"
#include "property.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The inverse of Quote: a double-quoted text with the escapes Quote writes. \xNN stands for one
// byte, \uNNNN and \UNNNNNNNN for a code point in UTF-8. Nothing when `quoted` is not of that form.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (quoted[i]) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (quoted.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t d = 1; d <= digits; ++d) {
      const int h = HexValue(quoted[i + d]);
      if (h < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (digits == 2) {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, value);
    }
  }
  return out;
}

// Walks `text` as UTF-8; false at the first invalid sequence or raw control character.
bool IsCleanUtf8(std::string_view text, std::size_t& bad_at) {
  for (std::size_t i = 0; i < text.size();) {
    bad_at = i;
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t c;
    if (b0 < 0x80) {
      length = 1, c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, c = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, c = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, c = b0 & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = c << 6 | (b & 0x3Fu);
    }
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = common::Quote(text);

  std::size_t bad_at = 0;
  CHECK_PROPERTY(IsCleanUtf8(quoted, bad_at), {"text", text}, {"quoted", quoted},
                 {"from", std::string_view(quoted).substr(bad_at)});
  const std::optional<std::string> back = Unquote(quoted);
  CHECK_PROPERTY(back.has_value(), {"text", text}, {"quoted", quoted});
  CHECK_PROPERTY(*back == text, {"text", text}, {"quoted", quoted}, {"unquoted", *back});
  return 0;
}
