/*
 * Tests the opening of a tunnel through an HTTP proxy and through a SOCKS5 proxy, against a
 * scripted stream instead of a network. ScriptedProxy hands out a fixed answer and records what is
 * written to it. The tests compare the recorded bytes, the unread rest of the answer and the error
 * text. As the whole answer is there from the start, what was written is the evidence of how far a
 * negotiation went.
 */
#include "platform/http/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace {

// A proxy that answers with fixed bytes, whatever is asked.
class ScriptedProxy final : public http::Stream {
 public:
  explicit ScriptedProxy(std::string answer) : answer_(std::move(answer)) {}

  // Gives as much as fits and moves read_ on. Once the answer is used up it returns 0 bytes, which
  // the tests expect to be reported as the proxy closing the connection.
  common::Result<http::ReadResult> Read(std::span<char> buffer, http::Wait) override {
    // Cannot wrap around, because read_ grows by no more than what is left and so never passes the
    // answer's size.
    const std::size_t n = std::min(buffer.size(), answer_.size() - read_);
    std::copy_n(answer_.data() + read_, n, buffer.data());
    read_ += n;
    return http::ReadResult::Bytes(n);
  }
  common::Error Write(std::span<const char> data) override {
    written_.append(data.data(), data.size());
    return {};
  }
  http::Sending sending() const override { return http::Sending::kOpen; }
  bool HasUnread() override { return read_ < answer_.size(); }
  common::Error AwaitNetwork() override { return {}; }  // the answer is all here

  const std::string& written() const { return written_; }
  // A view into answer_, valid as long as the proxy object lives.
  std::string_view unread() const { return std::string_view(answer_).substr(read_); }

 private:
  std::string answer_;
  std::size_t read_ = 0;
  std::string written_;
};

TEST(OpenConnectTunnel, AsksOnceAndReadsNoFurtherThanTheHead) {
  // The blank line before the status line must be skipped. The three bytes after the head already
  // belong to the tunnelled connection and have to stay in the stream for its next reader.
  ScriptedProxy proxy("\r\nHTTP/1.1 200 Connection established\r\nVia: p\r\n\r\n\x16\x03\x01");
  const common::Error error = http::OpenConnectTunnel(proxy, "2001:db8::1", 443, http::ProxyCredentials{"u", "p"});
  EXPECT_FALSE(error) << error.message();
  // An IPv6 address is put in brackets, so that its colons are not confused with the one before
  // the port. "dTpw" is the base64 form of "u:p".
  EXPECT_EQ(proxy.written(),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(proxy.unread(), "\x16\x03\x01");
}

TEST(OpenConnectTunnel, RefusalsQuoteAtMost64BytesOfTheStatusLine) {
  const std::string long_reason(100 * 1024, 'r');
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  // The quote is cut at 64 bytes: "HTTP/1.1 502 " takes 13, which leaves 51 of the reason, and
  // dots after the closing quote mark the cut. The 407 line has 42 bytes and is quoted whole. An
  // answer that breaks off is told apart from none at all.
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       R"(proxy refused the tunnel: "HTTP/1.1 407 Proxy Authentication Required")"},
      {"a 100 KiB reason", "HTTP/1.1 502 " + long_reason + "\r\n\r\n",
       R"(proxy refused the tunnel: "HTTP/1.1 502 )" + std::string(51, 'r') + "\"..."},
      {"no answer", "", "proxy closed the connection without an answer to CONNECT"},
      {"part of an answer", "HTTP/1.1 200", "proxy closed the connection inside its answer to CONNECT"},
      {"a malformed answer", "HTTP/1.1 2xx\r\n\r\n", R"(proxy: malformed HTTP status line "HTTP/1.1 2xx")"},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy(c.answer);
    const common::Error error = http::OpenConnectTunnel(proxy, "example.com", 443, std::nullopt);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error.message(), c.error) << c.name;
  }
}

// A SOCKS5 negotiation that fails at a step sends nothing after that step: above all no CONNECT.
TEST(OpenSocksTunnel, StopsAtTheStepThatFailed) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, as a plain C string would end at the first one.
  const std::string greeting = "\x05\x01\x00"s;
  const std::string greeting_with_password = "\x05\x02\x00\x02"s;
  const std::string password_request = "\x01\x01u\x01p"s;
  const std::string connect =
      "\x05\x01\x00\x03\x0b"
      "example.com\x01\xbb"s;
  struct Case {
    const char* name;
    bool credentials;
    std::string answer;
    std::string error;  // empty: the tunnel opens
    std::string written;
  };
  // Each answer holds the replies of successive steps back to back. In "credentials refused", 05
  // 02 picks the password method and 01 01 rejects the login, so the greeting and the password
  // request are written but no CONNECT. In "opened", the 2-byte method reply is followed by a
  // 10-byte connect reply with an IPv4 address.
  const Case cases[] = {
      {"no method accepted", false, "\x05\xff"s, "socks5: the proxy accepts none of our authentication methods",
       greeting},
      {"a method we did not offer", false, "\x05\x02"s, "socks5: malformed reply from the proxy", greeting},
      {"closed before the method", false, "", "socks5: the proxy closed the connection", greeting},
      {"credentials refused", true, "\x05\x02\x01\x01"s, "socks5: the proxy refused the user name and password",
       greeting_with_password + password_request},
      {"connection refused by the proxy", false, "\x05\x00\x05\x05"s,
       "socks5: the proxy could not connect: connection refused", greeting + connect},
      {"opened", false, "\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb"s, "", greeting + connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.answer);
    const auto credentials = c.credentials ? std::optional(http::ProxyCredentials{"u", "p"}) : std::nullopt;
    const common::Error error = http::OpenSocksTunnel(proxy, "example.com", 443, credentials);
    // A successful call has no error text to compare, so it is mapped to the empty string used in
    // the table.
    EXPECT_EQ(error ? error.message() : "", c.error);
    EXPECT_EQ(proxy.written(), c.written);
  }
}

}  // namespace
