// The final response of a request and its body, which is written to its destination as it
// arrives: gathered into one buffer, and decoded on the way when it is gzip-coded.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "platform/http/headers.h"
#include "platform/http/pool.h"
#include "platform/io/io.h"

namespace http {

// The body of a response. Writing it out drives the network; a body that breaks off or fails to
// decode reports its read error ("unexpected EOF" when it ends early).
class Body final : public io::WriterTo {
 public:
  // Writes the whole body to `to`. What was gathered goes out before every wait for the
  // network, so the destination grows as data arrives; bytes read before a failure are written
  // before it is returned. The first failure wins: a write's (which stops the reading), else the
  // body's own.
  common::Error WriteTo(io::Writer& to) override;

 private:
  friend class Response;
  Body(Connection& connection, bool gzip) : connection_(&connection), gzip_(gzip) {}

  Connection* connection_;
  bool gzip_;
};

class Response {
 public:
  // Takes the response whose head `lease`'s connection has just received. A gzip-coded body
  // is decoded, and then Content-Encoding and Content-Length are dropped from the headers.
  explicit Response(std::unique_ptr<Lease> lease);

  int status() const;
  const std::vector<Header>& headers() const { return headers_; }
  Body& body() { return body_; }

 private:
  std::unique_ptr<Lease> lease_;  // the connection goes back to the pool, or is closed, with the Response
  Body body_;
  std::vector<Header> headers_;
};

}  // namespace http
