// A connection to an origin that carries one request at a time, HTTP/1.1 or HTTP/2 over a
// stream, and what a request and its failure look like to it. Opening connections and keeping
// them between requests is connect.h's and pool.h's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/http/headers.h"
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

  // Sends the GET as a new exchange and waits for its final response head. The exchange is an
  // object of its own: nothing of an earlier one carries over. `reused`: the connection carried
  // an earlier request and then sat idle, when the server may have closed it.
  virtual std::optional<SendFailure> Send(const RequestHead& request, bool reused) = 0;
  virtual int status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  // Reads the next bytes of the response body, as sent (content coding untouched), into
  // `buffer`; the end of the stream at its end. A body that breaks off fails ("unexpected EOF"
  // when it stops short). With Wait::kNo it returns ReadResult::WouldWait() instead of waiting
  // for the network.
  virtual common::Result<ReadResult> ReadBody(std::span<char> buffer, Wait wait) = 0;
  // Gives up the rest of the current response's body.
  virtual void Abandon() = 0;
  // Reads, without waiting, what arrived while the connection sat idle, so that Reusable can
  // judge it: an HTTP/2 PING or SETTINGS is answered, late frames of an abandoned stream dropped.
  virtual void ReadIdle() = 0;
  // Whether another request may go on this connection now: the exchange is over, the
  // protocol allows another, and nothing has arrived that no request asked for.
  virtual bool Reusable() = 0;
};

}  // namespace http
