// Idle connections kept for the next request, and the lease of one to a request.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/http/connect.h"
#include "platform/http/connection.h"

namespace http {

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
