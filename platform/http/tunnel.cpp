#include "platform/http/tunnel.h"

#include <string>
#include <string_view>

#include "platform/http/basic_auth.h"
#include "platform/http/causes.h"
#include "platform/http/ip_address.h"
#include "platform/http/response_reader.h"
#include "platform/http/socks5.h"

namespace http {
namespace {

// Reads a proxy's reply one byte at a time until `take` says it is complete, so that nothing
// after it is taken from the tunnel: whatever follows belongs to the origin, and the stream gives
// no way to hand bytes back. Replies are short and come once per connection. `take` gets each
// byte and returns whether the reply is complete, or why it is refused; `closed` gives the
// failure for an end of the stream, told whether any byte of the reply came before it.
template <typename Take, typename Closed>
common::Error ReadReply(Stream& stream, Take take, Closed closed) {
  bool answered = false;
  for (;;) {
    char byte = 0;
    auto n = stream.Read(std::span(&byte, 1), Wait::kYes);
    if (!n.ok()) return n.error();
    if (n.value().at_end()) return closed(answered);
    answered = true;
    common::Result<bool> complete = take(byte);
    if (!complete.ok()) return complete.error();
    if (complete.value()) return {};
  }
}

// A SOCKS5 reply, parsed whole from the bytes so far by `parse`, which says whether it is
// complete (its length) or not (0).
template <typename Parse>
common::Error ReadSocksReply(Stream& stream, Parse parse) {
  std::string received;
  return ReadReply(
      stream,
      [&](char byte) {
        received += byte;
        return parse(received);
      },
      [](bool) { return common::Error(CauseText<Cause::kSocksClosed>()); });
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

  ResponseReader reader(/*tunnel_reply=*/true);
  common::Error error = ReadReply(
      stream,
      [&](char byte) -> common::Result<bool> {
        std::string_view input(&byte, 1);
        auto complete = reader.ReadHead(input);
        if (!complete.ok()) return common::Error(CauseText<Cause::kProxy>(complete.error().message()));
        return complete.value();
      },
      [](bool answered) {
        return common::Error(answered ? CauseText<Cause::kProxyClosedInAnswer>()
                                      : CauseText<Cause::kProxyClosedBeforeAnswer>());
      });
  if (error) return error;
  const int status = reader.head().status;
  if (status < 200 || status > 299) {
    return common::Error(CauseText<Cause::kProxyRefusedTunnel>(QuoteReceived(reader.head().status_line)));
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
    error = stream.Write(request.value());
    if (error) return error;
    error = ReadSocksReply(stream, [](std::string_view received) -> common::Result<bool> {
      auto used = ParseSocks5PasswordReply(received);
      if (!used.ok()) return used.error();
      return used.value() > 0;
    });
    if (error) return error;
  }

  auto connect = Socks5ConnectRequest(host, port);
  if (!connect.ok()) return connect.error();
  error = stream.Write(connect.value());
  if (error) return error;
  return ReadSocksReply(stream, [](std::string_view received) -> common::Result<bool> {
    auto used = ParseSocks5ConnectReply(received);
    if (!used.ok()) return used.error();
    return used.value() > 0;
  });
}

}  // namespace http
