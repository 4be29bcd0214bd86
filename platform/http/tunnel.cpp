#include "platform/http/tunnel.h"

#include <array>

#include "platform/http/basic_auth.h"
#include "platform/http/ip_address.h"
#include "platform/http/response_reader.h"
#include "platform/http/socks5.h"

namespace http {
namespace {

// Reads one reply of the proxy a byte at a time, so that nothing after it is taken from the
// tunnel: `parse` says from the bytes so far whether the reply is complete (its length) or not (0).
template <typename Parse>
common::Error ReadSocksReply(Stream& stream, Parse parse) {
  std::string received;
  for (;;) {
    char byte = 0;
    auto n = stream.Read(std::span(&byte, 1), Wait::kYes);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return common::Error("socks5: the proxy closed the connection");
    received += byte;
    auto complete = parse(received);
    if (!complete.ok()) return complete.error();
    if (complete.value()) return {};
  }
}

}  // namespace

common::Error OpenConnectTunnel(Stream& stream, const std::string& host, std::uint16_t port,
                                const std::optional<ProxyCredentials>& credentials) {
  const std::string target = JoinHostPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (credentials) {
    request += "Proxy-Authorization: " + BasicAuthorization(credentials->user, credentials->password) + "\r\n";
  }
  request += "\r\n";
  if (common::Error error = stream.Write(request)) return error;

  // The answer is read a byte at a time: whatever follows its head belongs to the origin, and
  // the stream gives no way to hand bytes back. A head is short and read once per connection.
  ResponseReader reader(/*tunnel_reply=*/true);
  bool answered = false;
  for (;;) {
    char byte = 0;
    auto n = stream.Read(std::span(&byte, 1), Wait::kYes);
    if (!n.ok()) return n.error();
    if (n.value() == 0) {
      return common::Error(answered ? "proxy closed the connection inside its answer to CONNECT"
                                    : "proxy closed the connection without an answer to CONNECT");
    }
    answered = true;
    std::string_view input(&byte, 1);
    auto complete = reader.ReadHead(input);
    if (!complete.ok()) return common::Error("proxy: " + complete.error().message());
    if (complete.value()) break;
  }
  const int status = reader.head().status;
  if (status < 200 || status > 299) {
    return common::Error("proxy refused the tunnel: " + QuoteReceived(reader.head().status_line));
  }
  return {};
}

common::Error OpenSocksTunnel(Stream& stream, const std::string& host, std::uint16_t port,
                              const std::optional<ProxyCredentials>& credentials) {
  const bool offer_password = credentials.has_value();
  if (common::Error error = stream.Write(Socks5Greeting(offer_password))) return error;
  Socks5Auth auth = Socks5Auth::kNone;
  common::Error error = ReadSocksReply(stream, [&](std::string_view received) -> common::Result<bool> {
    auto reply = ParseSocks5MethodReply(received, offer_password);
    if (!reply.ok()) return reply.error();
    auth = reply.value().auth;
    return reply.value().used > 0;
  });
  if (error) return error;

  if (auth == Socks5Auth::kPassword) {
    auto request = Socks5PasswordRequest(credentials->user, credentials->password);
    if (!request.ok()) return request.error();
    if ((error = stream.Write(request.value()))) return error;
    error = ReadSocksReply(stream, [](std::string_view received) -> common::Result<bool> {
      auto used = ParseSocks5PasswordReply(received);
      if (!used.ok()) return used.error();
      return used.value() > 0;
    });
    if (error) return error;
  }

  auto connect = Socks5ConnectRequest(host, port);
  if (!connect.ok()) return connect.error();
  if ((error = stream.Write(connect.value()))) return error;
  return ReadSocksReply(stream, [](std::string_view received) -> common::Result<bool> {
    auto used = ParseSocks5ConnectReply(received);
    if (!used.ok()) return used.error();
    return used.value() > 0;
  });
}

}  // namespace http
