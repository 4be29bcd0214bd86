/*
 * Cuts an address's authority into its parts and reads the text in them: ports into numbers,
 * percent escapes into bytes. The split returns views into the caller's text, which must outlive
 * them, and decodes nothing: decoding first would turn an escaped ':' or '@' into a separator.
 */
#include "platform/http/authority.h"

#include "common/text.h"

namespace http {

AuthorityParts SplitAuthority(std::string_view authority) {
  AuthorityParts parts;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    parts.userinfo = userinfo;
    // Without a colon the count is npos, so the user is the whole userinfo and password stays
    // unset; "user:" gives an empty password instead.
    parts.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = userinfo.substr(colon + 1);
    authority.remove_prefix(at + 1);
  }

  std::string_view rest;
  if (authority.starts_with('[')) {
    parts.bracketed = true;
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      parts.host = authority.substr(1);
      parts.flaw = AuthorityParts::Flaw::kUnclosedBracket;
      return parts;
    }
    parts.host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      parts.flaw = AuthorityParts::Flaw::kTextAfterBracket;
      return parts;
    }
  } else {
    parts.host = authority.substr(0, authority.find(':'));
    rest = authority.substr(parts.host.size());
  }
  // Here rest is empty or starts with ':', so "host:" gives an empty port and "host" none.
  if (!rest.empty()) parts.port = rest.substr(1);
  return parts;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so a long run of digits cannot overflow value.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<char> EscapeAt(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
  const int high = common::HexDigitValue(text[at + 1]);
  const int low = common::HexDigitValue(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const std::optional<char> byte = EscapeAt(text, i);
    if (!byte) return std::nullopt;
    decoded += *byte;
    // The loop's own step passes the '%', so "%2541" becomes "%41" and is not decoded twice.
    i += 2;
  }
  return decoded;
}

}  // namespace http
