// Tunnels through a proxy to an origin: HTTP CONNECT (over a plain or TLS connection to the
// proxy) and SOCKS5. Once a tunnel is up, the same stream carries the origin's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/http/proxy.h"
#include "platform/http/stream.h"

namespace http {

// Asks an http(s) proxy to open a tunnel to `host` (bare: an IPv6 address without brackets) on
// `port`. The proxy's credentials, if any, go as Basic Proxy-Authorization. A refusal fails with
// the proxy's status line: `proxy refused the tunnel: "HTTP/1.1 407 Proxy Authentication Required"`.
common::Error OpenConnectTunnel(Stream& stream, const std::string& host, std::uint16_t port,
                                const std::optional<ProxyCredentials>& credentials);

// Asks a SOCKS5 proxy to connect to `host` on `port`, naming the host (the proxy resolves it),
// with user name and password when given. Failures name the proxy's reason ("socks5: ...").
common::Error OpenSocksTunnel(Stream& stream, const std::string& host, std::uint16_t port,
                              const std::optional<ProxyCredentials>& credentials);

}  // namespace http
