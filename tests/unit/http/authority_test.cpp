/*
 * Pins how an authority is cut into user information, host and port, how port text becomes a
 * number, and how percent escapes are decoded. The split reports a malformed bracket through a
 * flaw beside the parts it did cut, while the number and escape functions answer bad input with an
 * empty optional.
 */
#include "platform/http/authority.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using http::AuthorityParts;
using Flaw = AuthorityParts::Flaw;
using Part = std::optional<std::string_view>;

TEST(SplitAuthority, CutsEachPartAndNothingMore) {
  struct Case {
    const char* authority;
    // An empty optional means the delimiter was absent, an empty string that nothing stood beside
    // it: "example.com" has no port, "example.com:" has port "".
    Part userinfo, user, password;
    std::string_view host;
    bool bracketed;
    Part port;
    // Clean rows leave this out. With a flaw the port stays unset, so "[::1:80" keeps "::1:80"
    // whole as its host.
    Flaw flaw = Flaw::kNone;
  };
  const auto none = std::nullopt;
  // Without brackets the first ":" ends the host, so "::1" gives an empty host and port ":1".
  const Case cases[] = {
      {"example.com", none, none, none, "example.com", false, none},
      {"example.com:8443", none, none, none, "example.com", false, "8443"},
      {"example.com:", none, none, none, "example.com", false, ""},
      {"", none, none, none, "", false, none},
      // ports and hosts are not judged: that is each parser's own business
      {"bad host:x:y", none, none, none, "bad host", false, "x:y"},
      {"[::1]", none, none, none, "::1", true, none},
      {"[::1]:80", none, none, none, "::1", true, "80"},
      {"[not v6]:", none, none, none, "not v6", true, ""},
      {"[::1]:80:90", none, none, none, "::1", true, "80:90"},
      {"::1", none, none, none, "", false, ":1"},
      // user information: the last "@" ends it, its first ":" ends the user
      {"u:p@h:1", "u:p", "u", "p", "h", false, "1"},
      {"u@h", "u", "u", none, "h", false, none},
      {"@h", "", "", none, "h", false, none},
      {":@h", ":", "", "", "h", false, none},
      {"u:p:q@[::1]:2", "u:p:q", "u", "p:q", "::1", true, "2"},
      {"u:p@ss@h", "u:p@ss", "u", "p@ss", "h", false, none},
      {"u@", "u", "u", none, "", false, none},
      // a bracketed host without a clean end
      {"[::1", none, none, none, "::1", true, none, Flaw::kUnclosedBracket},
      {"u@[::1:80", "u", "u", none, "::1:80", true, none, Flaw::kUnclosedBracket},
      {"[::1]x", none, none, none, "::1", true, none, Flaw::kTextAfterBracket},
      {"[a]b]:80", none, none, none, "a", true, none, Flaw::kTextAfterBracket},
  };
  for (const Case& c : cases) {
    const AuthorityParts parts = http::SplitAuthority(c.authority);
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(parts.userinfo, c.userinfo);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.bracketed, c.bracketed);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.flaw, c.flaw);
  }
}

TEST(ParsePort, DecimalDigitsUpTo65535) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros are harmless, however many, but a sign, a space or a trailing letter voids the
  // text. 99999999999 does not fit 32 bits either.
  const Case cases[] = {
      {"80", 80},  {"0", 0},   {"65535", 65535}, {"0000000443", 443}, {"65536", {}}, {"99999999999", {}}, {"", {}},
      {"+80", {}}, {"-1", {}}, {" 80", {}},      {"80 ", {}},         {"8o", {}},    {"0x50", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(http::ParsePort(c.text), c.port) << c.text;
}

TEST(PercentDecode, EveryEscapeOrNothing) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  // One bad escape voids everything: "ok%20%" gives nothing, not "ok ". Decoding is a single pass,
  // so the "%" from "%25zz" does not start a new escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%41%6a%6A", "Ajj"},
      {"%00", std::string(1, '\0')},
      {"%ff", "\xff"},
      {"%25zz", "%zz"},
      {"", ""},
      {"%", {}},
      {"%4", {}},
      {"a%4", {}},
      {"%zz", {}},
      {"%4g", {}},
      {"ok%20%", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(http::PercentDecode(c.text), c.decoded) << c.text;
  // The index must be that of the "%" itself, with two hex digits following.
  EXPECT_EQ(http::EscapeAt("x%41", 1), 'A');
  EXPECT_EQ(http::EscapeAt("x%41", 0), std::nullopt);
  EXPECT_EQ(http::EscapeAt("x%4", 1), std::nullopt);
}

}  // namespace
