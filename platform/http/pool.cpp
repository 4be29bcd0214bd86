#include "platform/http/pool.h"

#include <algorithm>
#include <chrono>

#include "platform/http/causes.h"
#include "platform/http/dial.h"
#include "platform/http/http1.h"
#include "platform/http/http2.h"
#include "platform/http/ip_address.h"
#include "platform/http/tls.h"
#include "platform/http/tunnel.h"

namespace http {
namespace {

// Each TLS handshake, an https proxy's and the origin's, gets this long from its start.
constexpr Clock::duration kHandshakeLimit = std::chrono::seconds(10);

constexpr std::string_view kOriginAlpn = "\x02h2\x08http/1.1";
constexpr std::string_view kProxyAlpn = "\x08http/1.1";

// A TLS handshake over `below`, whose bottom is `socket`, under the handshake limit. A failed
// handshake takes the streams below with it, the socket included.
common::Result<std::unique_ptr<TlsStream>> TimedHandshake(std::unique_ptr<Stream> below, SocketStream& socket,
                                                          const TlsPeer& peer) {
  const Clock::time_point deadline = Clock::now() + kHandshakeLimit;
  socket.set_deadline(deadline);
  auto tls = TlsHandshake(std::move(below), peer);
  if (!tls.ok()) {
    if (Clock::now() >= deadline) return common::Error(CauseText<Cause::kTlsHandshakeTimeout>());
    return tls.error();
  }
  socket.set_deadline(std::nullopt);
  return tls;
}

}  // namespace

common::Result<std::unique_ptr<Connection>> OpenConnection(const Route& route) {
  const std::optional<Proxy>& proxy = route.proxy;
  auto fd = Dial(proxy ? proxy->host : route.host, proxy ? proxy->port : route.port);
  if (!fd.ok()) return fd.error();
  auto socket_owner = std::make_unique<SocketStream>(std::move(fd.value()));
  SocketStream& socket = *socket_owner;
  std::unique_ptr<Stream> stream = std::move(socket_owner);

  if (proxy) {
    if (RulesOf(proxy->scheme).tls) {
      auto tls = TimedHandshake(std::move(stream), socket, {proxy->host, IsIpAddress(proxy->host), kProxyAlpn});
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
  auto tls = TimedHandshake(std::move(stream), socket, {route.host, route.ip_literal, kOriginAlpn});
  if (!tls.ok()) return tls.error();
  if (tls.value()->alpn() == "h2") {
    tls.value()->ForbidRenegotiation();
    return NewHttp2Connection(std::move(tls.value()));
  }
  return NewHttp1Connection(std::move(tls.value()));
}

std::unique_ptr<Connection> ConnectionPool::Take(const Route& route) {
  const auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& entry) { return entry.first == route; });
  if (it == idle_.end()) return nullptr;
  std::unique_ptr<Connection> connection = std::move(it->second);
  idle_.erase(it);
  // Bytes that came while no request was out belong to no request of ours: whatever follows them
  // on this connection cannot be trusted to be the response to the next request.
  connection->ReadIdle();
  if (!connection->Reusable()) return nullptr;
  return connection;
}

void ConnectionPool::Give(const Route& route, std::unique_ptr<Connection> connection) {
  if (!connection) return;
  // What came with the end of the response (an HTTP/2 WINDOW_UPDATE, say) is read now, so
  // that it does not count as unread.
  connection->ReadIdle();
  if (!connection->Reusable()) return;
  const auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& entry) { return entry.first == route; });
  if (it != idle_.end()) {
    it->second = std::move(connection);
  } else {
    idle_.emplace_back(route, std::move(connection));
  }
}

}  // namespace http
