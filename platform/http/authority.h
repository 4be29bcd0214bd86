// The pieces of an address's authority ("user:password@host:port") and of the text in it, as
// both the address parser and the proxy settings read them: the split into parts, port numbers,
// percent escapes and hex digits.
//
// The split only cuts; it judges nothing but where the parts end. Each parser then applies its
// own rules to the parts (which characters a host may hold, whether an empty port is allowed),
// since those rules differ between a web address and a proxy value or NO_PROXY entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct AuthorityParts {
  // Where the split found no clean end for a bracketed host.
  enum class Flaw {
    kNone,
    kUnclosedBracket,   // "[" without "]": host is all after the "[", and there is no port
    kTextAfterBracket,  // "]" followed by something other than ":": there is no port
  };

  std::optional<std::string_view> userinfo;  // all before the last "@", when there is one
  std::optional<std::string_view> user;      // the userinfo up to its first ":"
  std::optional<std::string_view> password;  // the userinfo after its first ":", when it has one
  std::string_view host;                     // a bracketed host without its brackets
  bool bracketed = false;                    // the host was written "[...]", as an IPv6 literal is
  std::optional<std::string_view> port;      // after the ":" that ends the host; may be empty
  Flaw flaw = Flaw::kNone;
};

// Splits `authority` (without the "//" before it or the path after it). The last "@" ends the
// user information, since an unescaped "@" in a password is common and a host never holds one.
// A host in brackets ends at the first "]"; any other host at the first ":".
AuthorityParts SplitAuthority(std::string_view authority);

// A port: one or more decimal digits (leading zeros allowed), at most 65535. No sign, no space.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// The byte that a "%XX" escape starting at text[at] stands for; none when no escape starts
// there (no '%', fewer than two characters after it, or a non-hex one among them).
std::optional<char> EscapeAt(std::string_view text, std::size_t at);

// `text` with every "%XX" escape replaced by its byte; none when a '%' starts no escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace http
