// The HTTP client: GET requests through one shared default client, on an engine of our own
// (OpenSSL for TLS, nghttp2 for HTTP/2, ISA-L for gzip).
//
// What every request does, whoever calls it:
// - Redirects (301, 302, 303, 307, 308 with a non-empty Location) are followed with a new GET,
//   at most 10 requests in all; each redirect body is drained (at most 2048 bytes) and closed.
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
// alone; kFailureCauses below lists every cause, always in our own words (no library's text
// reaches it).
//
// The body is a stream: nothing of it is kept in memory beyond one buffer (what one read needs,
// or 128 KiB gathered for a write), and it is closed when the Response goes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/http/body.h"
#include "platform/http/pool.h"
#include "platform/http/proxy.h"

namespace http {

// Every cause of a failure, as a pattern in which "<...>" stands for some text.
inline constexpr std::string_view kFailureCauses[] = {
    // Reaching the server.
    "lookup <host>: no such host",
    "lookup <host>: name servers failed to answer",
    "lookup <host>: name resolution failed",
    "lookup <host>: out of memory",
    "lookup <host>: i/o timeout",             // not in time
    "dial tcp <address>: connect: <reason>",  // no connection
    "dial tcp <address>: i/o timeout",
    "TLS handshake timeout",  // no finished handshake within 10 s
    "x509: certificate signed by unknown authority",
    "x509: certificate has expired or is not yet valid",
    "x509: certificate is not valid for <host>",  // no subject alternative name matches the host
    "x509: certificate not accepted (verification error <n>)",
    "tls: no protocol version in common with the server",  // TLS 1.2 and 1.3 only
    "tls: the server's answer is not TLS",
    "tls: the server sent alert <n> during the <operation>",
    "tls: the server closed the connection during the handshake",
    "tls: <operation> failed",
    "proxy: <cause>",                                  // a TLS or response cause, for the proxy itself
    "proxy refused the tunnel: <quoted status line>",  // CONNECT answered other than 2xx
    "proxy closed the connection without an answer to CONNECT",
    "proxy closed the connection inside its answer to CONNECT",
    "socks5: <reason>",  // a SOCKS5 proxy's refusal or malformed reply
    // The response head, on either protocol.
    "server closed the connection without an answer",
    "unexpected EOF",   // the connection ended inside the head (or body)
    "<system reason>",  // the connection failed ("connection reset by peer")
    "malformed HTTP status line <quoted line>",
    "malformed header line <quoted line>",
    "too many empty lines before the HTTP status line",
    "unexpected 101 Switching Protocols",  // we never ask to switch
    "server response headers too large",   // more than 300 KiB of head, interim heads included
    "conflicting Content-Length values",
    "invalid Content-Length <quoted value>",
    "unsupported Transfer-Encoding <quoted value>",
    // HTTP/2.
    "malformed HTTP/2 status <quoted value>",
    "malformed HTTP/2 response",                                      // nghttp2 found it breaking HTTP's rules
    "server reset the stream (<HTTP/2 error code>)",                  // REFUSED_STREAM and PROTOCOL_ERROR go again
    "stream closed (<HTTP/2 error code>)",                            // we reset it, mid-body
    "server is shutting down (GOAWAY) and did not take the request",  // goes again
    "connection lost before the answer",                              // goes again
    "server closed the connection (GOAWAY) without an answer",        // a GOAWAY that covers our stream
    "server ended the stream without an answer",                      // END_STREAM before any head
    "server closed the HTTP/2 connection (GOAWAY)",
    "HTTP/2 protocol error by the server",
    "HTTP/2 session failed",
    "HTTP/2 session cannot take a request",
    "server sent a flood of empty DATA frames",
    "server sent a flood of control frames",  // PING or SETTINGS it never reads our answers to
    // Redirects and addresses.
    "stopped after 10 redirects",  // the address quoted is the last Location as sent
    "failed to parse Location header <quoted value>: <why>",
    "unsupported protocol scheme <quoted scheme>",
    "<address parse error>",  // the address given to Get does not parse
    // The body (content coding).
    "malformed chunked encoding",
    "gzip: invalid header",  // a gzip-coded body that does not decode
    "gzip: invalid checksum",
    "gzip: corrupt data",
    "out of memory",
};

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
