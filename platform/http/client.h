// The HTTP client: GET requests through one shared default client, on an engine of our own
// (OpenSSL for TLS, nghttp2 for HTTP/2, zlib for gzip).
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
// - A gzip-coded answer is decoded here (Content-Encoding and Content-Length then dropped);
//   any other coding is delivered as received.
// - The proxy comes from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case
//   forms), read once at the first request.
//
// A failed request returns `Get "<address>": <cause>`, where the cause is one of these, always
// in our own words (no library's text reaches it):
//   lookup <host>: no such host                    the name does not resolve ("i/o timeout": not in time)
//   dial tcp <address>: connect: <reason>          no connection ("dial tcp <address>: i/o timeout")
//   TLS handshake timeout                          no finished handshake within 10 s
//   x509: certificate signed by unknown authority  the chain ends at no certificate we trust
//   x509: certificate has expired or is not yet valid
//   x509: certificate is not valid for <host>      no subject alternative name matches the host
//   tls: no protocol version in common with the server   (TLS 1.2 and 1.3 only)
//   tls: the server's answer is not TLS
//   tls: the server sent alert <n> during the handshake
//   tls: the server closed the connection during the handshake
//   proxy: <a TLS cause above>                     the same, for the TLS to an https proxy
//   proxy refused the tunnel: "<status line>"      a CONNECT answered other than 2xx
//   proxy closed the connection without an answer to CONNECT
//   socks5: <reason>                               a SOCKS5 proxy's refusal or malformed reply
//   server closed the connection without an answer
//   unexpected EOF                                 the connection ended inside the answer's head
//   <system reason>                                the connection failed ("connection reset by peer")
//   malformed HTTP status line "<line>", malformed header line "<line>"
//   unexpected 101 Switching Protocols             we never ask to switch
//   server response headers too large              more than 300 KiB of head, interim answers included
//   conflicting Content-Length values, invalid Content-Length "<value>"
//   unsupported Transfer-Encoding "<value>"
//   malformed HTTP/2 status <value>
//   server reset the stream (<HTTP/2 error code>)  (REFUSED_STREAM and PROTOCOL_ERROR go again)
//   server is shutting down (GOAWAY) and did not take the request   (goes again)
//   connection lost before the answer              over HTTP/2 (goes again)
//   server closed the connection (GOAWAY) without an answer   after a GOAWAY that covers our stream
//   HTTP/2 protocol error by the server
//   server sent a flood of empty DATA frames
//   stopped after 10 redirects                     the address quoted is the last Location as sent
//   failed to parse Location header "<value>": <why>
//   unsupported protocol scheme "<scheme>"
//
// The body is a stream: nothing of it is kept in memory beyond one buffer (what one read needs,
// or 128 KiB gathered for a write), and it is closed when the Response goes. Its read errors:
// "unexpected EOF" (it stopped short of its framing), "malformed chunked encoding", a system
// reason, "server reset the stream (<code>)", "gzip: ..." for a body that does not decode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/http/headers.h"
#include "platform/io/io.h"

namespace http {

struct Exchange;  // a request's connection, and where it goes back to

// The body of an answer. Reading drives the network; a body that breaks off or fails to decode
// reports its read error ("unexpected EOF" when it ends early).
class Body final : public io::Reader, public io::WriterTo {
 public:
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  common::Result<std::size_t> Read(std::span<char> buffer) override;
  common::Error WriteTo(io::Writer& to) override;

 private:
  friend class Response;
  struct Decoding;  // the state of a gzip body read piecewise
  Body(Exchange* exchange, bool gzip);

  Exchange* exchange_;
  bool gzip_;
  std::unique_ptr<Decoding> decoding_;
};

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // closes the body

  int status() const;
  const std::vector<Header>& headers() const;  // as sent, but see Content coding above
  Body& body() { return body_; }

 private:
  friend common::Result<Response> Get(const std::string& url);
  explicit Response(std::unique_ptr<Exchange> exchange);

  std::unique_ptr<Exchange> exchange_;
  bool gzip_;
  std::vector<Header> headers_;  // without Content-Encoding and Content-Length once decoded
  Body body_;
};

// Sends a GET for `url` and returns the final answer, whatever its status.
common::Result<Response> Get(const std::string& url);

}  // namespace http
