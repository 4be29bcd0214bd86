#include "platform/http/connect.h"

#include <chrono>

#include "platform/http/causes.h"
#include "platform/http/dial.h"
#include "platform/http/http1.h"
#include "platform/http/http2.h"
#include "platform/http/ip_address.h"
#include "platform/http/stream.h"
#include "platform/http/tls.h"
#include "platform/http/tunnel.h"

namespace http {
namespace {

// Each TLS handshake, an https proxy's and the origin's, gets this long from its start.
constexpr Clock::duration kHandshakeLimit = std::chrono::seconds(10);

constexpr std::string_view kOriginAlpn = "\x02h2\x08http/1.1";
constexpr std::string_view kProxyAlpn = "\x08http/1.1";

// A TLS handshake over `below` under the handshake limit, which bounds every wait of the streams
// below for as long as it lasts. A failed handshake takes the streams below with it.
common::Result<std::unique_ptr<TlsStream>> TimedHandshake(std::unique_ptr<Stream> below, const TlsPeer& peer) {
  const Clock::time_point deadline = Clock::now() + kHandshakeLimit;
  below->SetDeadline(deadline);
  auto tls = TlsHandshake(std::move(below), peer);
  if (!tls.ok()) {
    if (Clock::now() >= deadline) return common::Error(CauseText<Cause::kTlsHandshakeTimeout>());
    return tls.error();
  }
  tls.value()->SetDeadline(std::nullopt);
  return tls;
}

}  // namespace

common::Result<std::unique_ptr<Connection>> OpenConnection(const Route& route) {
  const std::optional<Proxy>& proxy = route.proxy;
  auto fd = Dial(proxy ? proxy->host : route.host, proxy ? proxy->port : route.port);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<Stream> stream = std::make_unique<SocketStream>(std::move(fd.value()));

  if (proxy) {
    if (RulesOf(proxy->scheme).tls) {
      auto tls = TimedHandshake(std::move(stream), {proxy->host, IsIpAddress(proxy->host), kProxyAlpn});
      if (!tls.ok()) return common::Error(CauseText<Cause::kProxy>(tls.error().message()));
      stream = std::move(tls.value());
    }
    common::Error error;
    switch (PathThrough(*proxy, route.scheme)) {
      case ProxyPath::kForward: break;
      case ProxyPath::kConnectTunnel:
        error = OpenConnectTunnel(*stream, route.host, route.port, proxy->credentials);
        break;
      case ProxyPath::kSocks5Tunnel:
        error = OpenSocksTunnel(*stream, route.host, route.port, proxy->credentials);
        break;
    }
    if (error) return error;
  }

  if (route.scheme != "https") return NewHttp1Connection(std::move(stream));
  auto tls = TimedHandshake(std::move(stream), {route.host, route.ip_literal, kOriginAlpn});
  if (!tls.ok()) return tls.error();
  if (tls.value()->alpn() == "h2") {
    tls.value()->ForbidRenegotiation();
    return NewHttp2Connection(std::move(tls.value()));
  }
  return NewHttp1Connection(std::move(tls.value()));
}

}  // namespace http
