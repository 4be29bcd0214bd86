// How an HTTP/2 exchange failed, as pure functions of what ended the session and what the
// request's own stream went through: the cause in our words, and whether the request may go
// again (the server cannot have acted on it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/connection.h"

namespace http {

// Why an HTTP/2 session ended: set once, by the first thing that ended it. Later failures are
// its consequences and change nothing.
struct SessionEnd {
  enum class Why {
    kLost,            // the connection broke: a read or write failed, or it ended
    kPeerNotReading,  // our send queue met its bound: the server reads nothing of ours
    kServerClosed,    // the server's GOAWAY, and nothing more to do on the session
    kServerError,     // the server broke HTTP/2 (nghttp2's verdict), or flooded us
    kOurFailure,      // nghttp2 failed on our side
  };
  Why why;
  std::string cause;
};

// What the server said of one request's stream in a GOAWAY.
enum class Goaway {
  kNone,
  kNotTaken,  // its last stream is below ours: the server never acted on the request
  kTaken,     // it took our stream and means to finish it
};

// One request's stream, as far as its failure is concerned.
struct StreamFate {
  bool head_began = false;                       // a HEADERS frame of the response arrived (a 1xx counts)
  std::string refused_head;                      // why we refused the response's head: our own verdict
  bool malformed = false;                        // nghttp2 found the response breaking HTTP's rules
  std::optional<std::uint32_t> reset_by_server;  // the RST_STREAM code
  Goaway goaway = Goaway::kNone;
  std::uint32_t close_code = 0;  // NO_ERROR, or the code the stream closed with
};

// The name of an HTTP/2 error code (RFC 9113, section 7).
std::string_view ErrorCodeName(std::uint32_t code);

// Why a request got no response head, when the session ended (`end`) or the stream closed.
SendFailure WhyNoResponse(const std::optional<SessionEnd>& end, const StreamFate& stream);

// Why a body ended before END_STREAM, once its stream closed.
std::string WhyBodyEnded(const StreamFate& stream);

}  // namespace http
