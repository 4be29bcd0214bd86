/*
 * Pins down the bytes of the SOCKS5 client messages and how the replies are parsed, with no socket
 * involved. The request builders are compared with literal byte strings, and fields that cannot be
 * encoded must give an error. The reply parsers are run over tables: Verdict turns each outcome
 * into one string, and ExpectCompleteOnlyAtTheEnd feeds a reply in growing pieces, as a stream
 * might deliver it. A parser returns the number of bytes it used, 0 while it needs more, or an
 * error as soon as the bytes seen rule out success.
 */
#include "platform/http/socks5.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

using http::ParseSocks5ConnectReply;
using http::ParseSocks5MethodReply;
using http::ParseSocks5PasswordReply;
using http::Socks5Auth;

// Takes the length from the literal, so zero bytes inside it survive: "\x05\x01\x00"_b has 3
// bytes, while a string built from the bare pointer would stop after 2.
std::string operator""_b(const char* text, std::size_t size) { return std::string(text, size); }

// "used: N", "more" or "error: ..." for one parse, so tables compare one string.
template <typename Parse>
std::string Verdict(Parse parse, std::string_view received) {
  const auto result = parse(received);
  if (!result.ok()) return "error: " + result.error().message();
  const std::size_t used = result.value();
  // A count of 0 is not an error: it tells the caller to receive more and parse again from the
  // start of the reply.
  return used == 0 ? "more" : "used: " + std::to_string(used);
}

// Every prefix of a complete reply needs more; the whole reply, and the reply with bytes after
// it, give `verdict`.
template <typename Parse>
void ExpectCompleteOnlyAtTheEnd(Parse parse, std::string_view reply, const std::string& verdict) {
  // Starts with the empty prefix and stops one byte short of the whole reply, so a parser that
  // decides too early, or reads past what it was given, shows up at an exact length.
  for (std::size_t n = 0; n < reply.size(); ++n) {
    EXPECT_EQ(Verdict(parse, reply.substr(0, n)), "more") << "prefix of " << n;
  }
  EXPECT_EQ(Verdict(parse, reply), verdict);
  // Bytes after the reply already belong to the tunnelled connection. The count must not include
  // them: a 2-byte reply followed by these 9 still gives "used: 2".
  EXPECT_EQ(Verdict(parse, std::string(reply) + "tunnelled"), verdict);
}

TEST(Socks5, BuildsTheRequests) {
  // The greeting is the version, the number of methods and the methods themselves. Without
  // credentials one method is offered, 0 (no authentication); with them 2 (user name and password)
  // is added and the count becomes 2.
  EXPECT_EQ(http::Socks5Greeting(false), "\x05\x01\x00"_b);
  EXPECT_EQ(http::Socks5Greeting(true), "\x05\x02\x00\x02"_b);

  // This exchange has a version of its own, 1 and not 5. Each field follows a one-byte length: 4
  // for "user", 2 for "pw".
  EXPECT_EQ(http::Socks5PasswordRequest("user", "pw").value(), "\x01\x04user\x02pw"_b);
  // An empty password is allowed and still sends its zero length byte; an empty user name is
  // refused, as the next test shows.
  EXPECT_EQ(http::Socks5PasswordRequest("u", "").value(), "\x01\x01u\x00"_b);
  // 255 is the largest length that one byte can hold.
  const std::string longest(255, 'a');
  EXPECT_EQ(http::Socks5PasswordRequest(longest, longest).value(), "\x01\xff"_b + longest + "\xff" + longest);

  // The literal is split after \x0b because a hex escape takes as many hex digits as follow, and
  // the "e" of "example" is one. The length 0x0b is 11, and port 443 is 0x01bb, high byte first.
  EXPECT_EQ(http::Socks5ConnectRequest("example.com", 443).value(),
            "\x05\x01\x00\x03\x0b"
            "example.com\x01\xbb"_b);
  // The two bytes of this port differ and the high one is above 0x7f, so swapped bytes or a
  // sign-extended one would be noticed.
  EXPECT_EQ(http::Socks5ConnectRequest("h", 0xff01).value(), "\x05\x01\x00\x03\x01h\xff\x01"_b);
  EXPECT_EQ(http::Socks5ConnectRequest(longest, 80).value(), "\x05\x01\x00\x03\xff"_b + longest + "\x00\x50"_b);
}

TEST(Socks5, RefusesRequestFieldsThatDoNotFit) {
  // One byte more than a length byte can express; if the length were merely cut to a byte, 256
  // would be sent as 0.
  const std::string too_long(256, 'a');
  struct Case {
    common::Result<std::string> result;
    const char* error;
  };
  const Case cases[] = {
      {http::Socks5PasswordRequest("", "pw"), "socks5: empty user name"},
      {http::Socks5PasswordRequest(too_long, "pw"), "socks5: user name longer than 255 bytes"},
      {http::Socks5PasswordRequest("u", too_long), "socks5: password longer than 255 bytes"},
      {http::Socks5ConnectRequest("", 443), "socks5: empty host name"},
      {http::Socks5ConnectRequest(too_long, 443), "socks5: host name longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    // Stops here when a request was built after all, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(c.result.ok()) << c.error;
    EXPECT_EQ(c.result.error().message(), c.error);
  }
}

TEST(Socks5, ParsesMethodReplies) {
  struct Case {
    std::string reply;
    bool offered_password;
    std::string verdict;
    // Compared only for complete replies, so rows that expect an error or "more" leave the
    // default.
    Socks5Auth auth = Socks5Auth::kNone;
  };
  const std::string none = "error: socks5: the proxy accepts none of our authentication methods";
  const std::string malformed = "error: socks5: malformed reply from the proxy";
  // The answer is judged against what was offered. Method 0 is accepted even when a password was
  // offered too, whereas method 2 is malformed unless it was. 0xff is the proxy's own refusal and
  // has a different message.
  const Case cases[] = {
      {"\x05\x00"_b, false, "used: 2"},
      {"\x05\x00"_b, true, "used: 2"},
      {"\x05\x02"_b, true, "used: 2", Socks5Auth::kPassword},
      {"\x05\xff"_b, false, none},
      {"\x05\xff"_b, true, none},
      {"\x05\x02"_b, false, malformed},  // not offered
      {"\x05\x01"_b, true, malformed},   // GSSAPI, never offered
      {"\x04\x00"_b, false, malformed},
      {"\x01\x00"_b, true, malformed},
      {"\x04"_b, false, malformed},  // the version alone decides
      {"\x05"_b, false, "more"},
      {""_b, false, "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    // Verdict expects a plain byte count, but this parser also returns the chosen method. The
    // wrapper checks the method, then passes on the count or the error.
    const auto parse = [&](std::string_view received) {
      const auto result = ParseSocks5MethodReply(received, c.offered_password);
      // While the reply is incomplete, used is 0 and no method has been chosen yet, so there is
      // nothing to compare.
      if (result.ok() && result.value().used > 0) {
        EXPECT_EQ(result.value().auth, c.auth);
      }
      return result.ok() ? common::Result<std::size_t>(result.value().used)
                         : common::Result<std::size_t>(result.error());
    };
    EXPECT_EQ(Verdict(parse, c.reply), c.verdict);
    if (c.verdict.starts_with("used")) ExpectCompleteOnlyAtTheEnd(parse, c.reply, c.verdict);
  }
}

TEST(Socks5, ParsesPasswordReplies) {
  struct Case {
    std::string reply;
    std::string verdict;
  };
  // Any status other than 0 is a refusal, shown with 1 and 0xff. The version must be 1, so a 5
  // here is malformed, and a wrong version is reported from the first byte alone.
  const Case cases[] = {
      {"\x01\x00"_b, "used: 2"},
      {"\x01\x01"_b, "error: socks5: the proxy refused the user name and password"},
      {"\x01\xff"_b, "error: socks5: the proxy refused the user name and password"},
      {"\x05\x00"_b, "error: socks5: malformed reply from the proxy"},
      {"\x00"_b, "error: socks5: malformed reply from the proxy"},
      {"\x01"_b, "more"},
      {""_b, "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    EXPECT_EQ(Verdict(ParseSocks5PasswordReply, c.reply), c.verdict);
  }
  ExpectCompleteOnlyAtTheEnd(ParseSocks5PasswordReply, "\x01\x00"_b, "used: 2");
}

TEST(Socks5, ParsesConnectRepliesOfEachAddressType) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t used;
  };
  // The expected size is 4 header bytes, the address and 2 port bytes: 4+4+2 = 10 for IPv4 and
  // 4+16+2 = 22 for IPv6. A name adds its own length byte: 4+1+9+2 = 16 for "localhost", 7 when
  // empty and 262 at the longest. The third byte is not checked.
  const Case cases[] = {
      {"IPv4", "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"_b, 10},
      {"IPv6", "\x05\x00\x00\x04"_b + std::string(16, '\0') + "\x00\x50"_b, 22},
      {"name", "\x05\x00\x00\x03\x09localhost\x01\xbb"_b, 16},
      {"empty name", "\x05\x00\x00\x03\x00\x01\xbb"_b, 7},
      {"longest name", "\x05\x00\x00\x03\xff"_b + std::string(255, 'n') + "\x01\xbb"_b, 262},
      {"reserved byte not zero", "\x05\x00\x07\x01\x7f\x00\x00\x01\x1f\x90"_b, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCompleteOnlyAtTheEnd(ParseSocks5ConnectReply, c.reply, "used: " + std::to_string(c.used));
  }
}

TEST(Socks5, ReportsConnectFailures) {
  const std::string prefix = "error: socks5: the proxy could not connect: ";
  const std::string reasons[] = {
      "general failure",       "connection not allowed by the proxy's rules",
      "network unreachable",   "host unreachable",
      "connection refused",    "TTL expired",
      "command not supported", "address type not supported",
  };
  // Code 0 means success, so the table starts at code 1 and is indexed with code - 1.
  for (unsigned code = 1; code <= 8; ++code) {
    SCOPED_TRACE(code);
    const std::string whole = "\x05"_b + static_cast<char>(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"_b;
    // The code alone decides: the rest of the reply is not awaited.
    EXPECT_EQ(Verdict(ParseSocks5ConnectReply, whole.substr(0, 2)), prefix + reasons[code - 1]);
    EXPECT_EQ(Verdict(ParseSocks5ConnectReply, whole), prefix + reasons[code - 1]);
  }
  // Codes without a text of their own are reported by number. 255 also shows that the byte is read
  // as unsigned, since a signed one would print -1.
  EXPECT_EQ(Verdict(ParseSocks5ConnectReply, "\x05\x09"_b), prefix + "reply code 9");
  EXPECT_EQ(Verdict(ParseSocks5ConnectReply, "\x05\xff\x00\x01"_b), prefix + "reply code 255");
}

TEST(Socks5, RejectsMalformedConnectReplies) {
  const std::string malformed = "error: socks5: malformed reply from the proxy";
  // A wrong version is found in the first byte, and an unknown address type in the fourth. Without
  // a known type the reply's length cannot be worked out, so waiting for more bytes would never
  // help.
  const std::string cases[] = {
      "\x04"_b,                      // version 4
      "\x00\x00\x00\x01"_b,          // version 0
      "\x05\x00\x00\x00"_b,          // address type 0
      "\x05\x00\x00\x02\x00\x00"_b,  // address type 2
      "\x05\x00\x00\x05"_b + std::string(20, '\0'),
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(testing::PrintToString(reply));
    EXPECT_EQ(Verdict(ParseSocks5ConnectReply, reply), malformed);
  }
}

}  // namespace
