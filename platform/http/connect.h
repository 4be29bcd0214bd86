// Opening a connection along a route: the dial, the proxy leg (TLS to an https proxy, a CONNECT
// or SOCKS5 tunnel), TLS to an https origin with ALPN choosing the protocol, each TLS handshake
// within its time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/http/connection.h"
#include "platform/http/proxy.h"

namespace http {

// Where a connection goes and how: what decides whether an idle one fits another request.
struct Route {
  std::string scheme;  // of the origin
  std::string host;    // of the origin, bare: no brackets, no trailing dot
  bool ip_literal = false;
  std::uint16_t port = 0;
  std::optional<Proxy> proxy;

  bool operator==(const Route&) const = default;
};

using ConnectionOpener = std::function<common::Result<std::unique_ptr<Connection>>(const Route&)>;

// Opens a new connection along `route` over the network: dial, proxy tunnel or TLS to the proxy
// as its kind asks, TLS to an https origin with ALPN choosing HTTP/2 or HTTP/1.1. Each TLS
// handshake (an https proxy's, the origin's) must finish within 10 s of its start.
common::Result<std::unique_ptr<Connection>> OpenConnection(const Route& route);

}  // namespace http
