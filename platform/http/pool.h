// Opening connections along a route, and keeping idle ones for the next request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Idle connections kept for the next request of the same process: one per route.
class ConnectionPool {
 public:
  // An idle connection for `route`, if there is one that may carry a request now, judged after
  // reading what arrived on it while it was idle. One that may not is closed.
  std::unique_ptr<Connection> Take(const Route& route);
  // Keeps `connection` if it may carry another request, else closes it.
  void Give(const Route& route, std::unique_ptr<Connection> connection);

 private:
  std::vector<std::pair<Route, std::unique_ptr<Connection>>> idle_;
};

// A connection lent to one request. When the lease ends, the connection goes back to the pool,
// which keeps it if it may carry another request.
class Lease {
 public:
  Lease(ConnectionPool& pool, Route route, std::unique_ptr<Connection> connection)
      : pool_(pool), route_(std::move(route)), connection_(std::move(connection)) {}
  ~Lease() { pool_.Give(route_, std::move(connection_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection& connection() { return *connection_; }
  const Connection& connection() const { return *connection_; }

 private:
  ConnectionPool& pool_;
  Route route_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace http
