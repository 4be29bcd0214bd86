// The HTTP client: GET requests through one shared default client, on libcurl.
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
// A failed request returns `Get "<address>": <cause>`. The body is a stream: nothing of it is
// kept in memory beyond one buffer (what one read needs, or 128 KiB gathered for a write), and
// it is closed when the Response goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/http/headers.h"
#include "platform/io/io.h"

namespace http {

class Transfer;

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
  Body(Transfer* transfer, bool gzip);

  Transfer* transfer_;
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
  explicit Response(std::unique_ptr<Transfer> transfer);

  std::unique_ptr<Transfer> transfer_;
  bool gzip_;
  std::vector<Header> headers_;  // without Content-Encoding and Content-Length once decoded
  Body body_;
};

// Sends a GET for `url` and returns the final answer, whatever its status.
common::Result<Response> Get(const std::string& url);

}  // namespace http
