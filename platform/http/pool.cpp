#include "platform/http/pool.h"

#include <algorithm>

namespace http {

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
