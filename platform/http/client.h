// The HTTP client: GET requests through one shared default client, on an engine of our own
// (OpenSSL for TLS, nghttp2 for HTTP/2, ISA-L for gzip).
//
// What every request does, whoever calls it:
// - Redirects (301, 302, 303, 307, 308 with a non-empty Location) are followed with a new GET,
//   at most kMaxRequests in all; each redirect body is drained (at most 2048 bytes) and closed.
//   Redirected requests carry a Referer, except from https to plain http. A user name and
//   password in a Location are sent as Basic Authorization and shown as "***" in messages.
// - Only http and https are requested. No cookies are kept or sent.
// - Requests carry exactly Host, User-Agent, Referer (redirects only) and Accept-Encoding:
//   gzip; over HTTP/2 the same fields in lower case. TLS 1.2 and 1.3 only, ALPN h2 and
//   http/1.1, the certificate checked for the host against the system trust store.
// - A gzip-coded response is decoded here (Content-Encoding and Content-Length then dropped);
//   any other coding is delivered as received.
// - The proxy comes from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case
//   forms), read once at the first request.
//
// A failed request returns `Get "<address>": <cause>`, and a body that fails returns its cause
// alone; kCauses (platform/http/causes.h) holds every cause, always in our own words (no
// library's text reaches it).
//
// The body is a stream, closed when the Response goes, and what it holds in memory does not grow
// with it: the 128 KiB buffer that gathers bytes for a write; for gzip, 64 KiB of coded input
// and ISA-L's state (about 85 KiB, its window included); and on HTTP/2, DATA that arrived while
// no read could take it, at most the 4 MiB stream window.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"
#include "platform/http/body.h"
#include "platform/http/connect.h"
#include "platform/http/pool.h"
#include "platform/http/proxy.h"

namespace http {

// The requests one Get sends at most, the first and its redirects (re-sends not counted): when
// the last is answered with a redirect again, the Get fails with Cause::kTooManyRedirects.
inline constexpr int kMaxRequests = 10;

// How a client reaches servers: connections over the network and real pauses by default. A
// test puts scripted connections and a pause that does not sleep here.
struct Transport {
  ConnectionOpener open = OpenConnection;
  std::function<void(std::chrono::seconds)> pause;  // empty: sleep
};

class Client {
 public:
  explicit Client(ProxySettings proxies, Transport transport = {});

  // Sends a GET for `url` and returns the final response, whatever its status. The response
  // must not outlive the client.
  common::Result<Response> Get(const std::string& url);

 private:
  // Sends one request, on an idle connection of the route when there is one, going again
  // after a failure that left it untouched by the server.
  common::Result<std::unique_ptr<Connection>> Send(const Route& route, const RequestHead& head);

  ProxySettings proxies_;
  Transport transport_;
  ConnectionPool pool_;
};

// Get through the shared default client: the network, and the proxy settings of the environment
// as it was at the first request.
common::Result<Response> Get(const std::string& url);

}  // namespace http
