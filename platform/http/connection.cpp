/*
 * Builds a connection to an origin layer by layer and keeps finished ones for later requests.
 * OpenConnection hands each stream to the layer above it, so an early return closes whatever was
 * built so far. Take moves a connection out of idle_, leaving it one owner while in use, and Give
 * puts it back under the same route.
 */
#include "platform/http/connection.h"

#include <algorithm>
#include <chrono>

#include "platform/http/dial.h"
#include "platform/http/http1.h"
#include "platform/http/http2.h"
#include "platform/http/ip_address.h"
#include "platform/http/tls.h"
#include "platform/http/tunnel.h"

namespace http {
namespace {

// TLS handshakes (the origin's, and an https proxy's own) must finish within this time from
// the connected socket. The CONNECT exchange between them does not count.
constexpr Clock::duration kHandshakeLimit = std::chrono::seconds(10);

// ALPN wire form: each name follows its length byte, 2 for "h2" and 8 for "http/1.1", in order of
// preference.
constexpr std::string_view kOriginAlpn = "\x02h2\x08http/1.1";
constexpr std::string_view kProxyAlpn = "\x08http/1.1";

}  // namespace

common::Result<std::unique_ptr<Connection>> OpenConnection(const Route& route) {
  const std::optional<Proxy>& proxy = route.proxy;
  auto fd = Dial(proxy ? proxy->host : route.host, proxy ? proxy->port : route.port);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<Stream> stream = std::make_unique<SocketStream>(std::move(fd.value()));
  // One budget for both handshakes: if an https proxy's takes 3 s, the origin's has 7 s left.
  Clock::duration handshake_left = kHandshakeLimit;

  if (proxy) {
    if (proxy->scheme == ProxyScheme::kHttps) {
      const Clock::time_point started = Clock::now();
      auto tls = TlsHandshake(std::move(stream), {proxy->host, IsIpAddress(proxy->host), kProxyAlpn},
                              started + handshake_left);
      if (!tls.ok()) return common::Error("proxy: " + tls.error().message());
      stream = std::move(tls.value());
      handshake_left -= Clock::now() - started;
    }
    // SOCKS5 tunnels for either origin scheme, other proxies only for https; a plain http request
    // goes to the proxy itself, with no tunnel.
    if (proxy->scheme == ProxyScheme::kSocks5) {
      if (common::Error error = OpenSocksTunnel(*stream, route.host, route.port, proxy->credentials)) return error;
    } else if (route.scheme == "https") {
      if (common::Error error = OpenConnectTunnel(*stream, route.host, route.port, proxy->credentials)) return error;
    }
  }

  if (route.scheme != "https") return NewHttp1Connection(std::move(stream));
  // Clamped because a proxy handshake ending just past its deadline leaves a negative remainder.
  auto tls = TlsHandshake(std::move(stream), {route.host, route.ip_literal, kOriginAlpn},
                          Clock::now() + std::max(handshake_left, Clock::duration::zero()));
  if (!tls.ok()) return tls.error();
  const bool http2 = tls.value()->alpn() == "h2";
  if (http2) return NewHttp2Connection(std::move(tls.value()));
  return NewHttp1Connection(std::move(tls.value()));
}

std::unique_ptr<Connection> ConnectionPool::Take(const Route& route) {
  const auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& entry) { return entry.first == route; });
  if (it == idle_.end()) return nullptr;
  std::unique_ptr<Connection> connection = std::move(it->second);
  idle_.erase(it);
  connection->reused = true;
  return connection;
}

void ConnectionPool::Give(const Route& route, std::unique_ptr<Connection> connection) {
  // A connection turned away here is closed when the parameter goes.
  if (!connection || !connection->Reusable()) return;
  const auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& entry) { return entry.first == route; });
  if (it != idle_.end()) {
    // The newer connection replaces the idle one, which is destroyed, so a route gains no second
    // entry.
    it->second = std::move(connection);
  } else {
    idle_.emplace_back(route, std::move(connection));
  }
}

}  // namespace http
