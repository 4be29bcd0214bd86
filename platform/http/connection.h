// A connection to an origin that carries one request at a time: HTTP/1.1 or HTTP/2 over a
// stream, opened directly or through a proxy, and kept for the next request when it can be.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/http/headers.h"
#include "platform/http/proxy.h"
#include "platform/http/stream.h"

namespace http {

// What goes into a GET, whichever protocol carries it. Values are valid field values already.
struct RequestHead {
  std::string scheme;     // "https" or "http"
  std::string authority;  // Host and :authority
  std::string target;     // path and query; the whole address for plain http through an http proxy
  std::optional<std::string> authorization;
  std::optional<std::string> referer;
  std::optional<std::string> proxy_authorization;  // plain http through an http proxy only
};

struct SendFailure {
  std::string cause;
  bool resendable = false;  // the server cannot have acted on the request
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Sends the GET and waits for the final answer's head.
  virtual std::optional<SendFailure> Send(const RequestHead& request) = 0;
  virtual int status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  // Reads the next bytes of the answer's body, as sent (content coding untouched), into
  // `buffer`; 0 at its end. A body that breaks off fails ("unexpected EOF" when it stops short).
  virtual common::Result<std::size_t> ReadBody(std::span<char> buffer) = 0;
  // Gives up the rest of the current answer's body.
  virtual void Abandon() = 0;
  // Whether another request may go on this connection now.
  virtual bool Reusable() const = 0;
  virtual SocketStream& socket() = 0;

  bool reused = false;  // it carried an earlier request
};

// Where a connection goes and how: what decides whether an idle one fits another request.
struct Route {
  std::string scheme;  // of the origin
  std::string host;    // of the origin, bare: no brackets, no trailing dot
  bool ip_literal = false;
  std::uint16_t port = 0;
  std::optional<Proxy> proxy;

  bool operator==(const Route&) const = default;
};

// Opens a new connection along `route`: dial, proxy tunnel or TLS to the proxy as its kind asks,
// TLS to an https origin with ALPN choosing HTTP/2 or HTTP/1.1.
common::Result<std::unique_ptr<Connection>> OpenConnection(const Route& route);

// Idle connections kept for the next request of the same process: one per route.
class ConnectionPool {
 public:
  // An idle connection for `route`, marked reused, if there is one.
  std::unique_ptr<Connection> Take(const Route& route);
  // Keeps `connection` if it may carry another request, else closes it.
  void Give(const Route& route, std::unique_ptr<Connection> connection);

 private:
  std::vector<std::pair<Route, std::unique_ptr<Connection>>> idle_;
};

}  // namespace http
