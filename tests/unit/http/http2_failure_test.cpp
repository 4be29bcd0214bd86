#include "platform/http/http2_failure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Why = http::SessionEnd::Why;
using http::Goaway;

constexpr std::uint32_t kProtocolError = 1, kInternalError = 2, kRefusedStream = 7;

struct Row {
  const char* name;
  std::optional<http::SessionEnd> end;
  http::StreamFate stream;
  std::string cause;
  bool resendable;
};

http::StreamFate Fate(bool head_began = false) {
  http::StreamFate fate;
  fate.head_began = head_began;
  return fate;
}
http::StreamFate Reset(std::uint32_t code) {
  http::StreamFate fate;
  fate.reset_by_server = code;
  return fate;
}
http::StreamFate Told(Goaway goaway, bool head_began = false) {
  http::StreamFate fate = Fate(head_began);
  fate.goaway = goaway;
  return fate;
}
http::StreamFate Refused(std::string why) {
  http::StreamFate fate = Fate(true);
  fate.refused_head = std::move(why);
  return fate;
}
http::StreamFate Malformed() {
  http::StreamFate fate = Fate(true);
  fate.malformed = true;
  return fate;
}

const http::SessionEnd kLost{Why::kLost, "connection reset by peer"};
const http::SessionEnd kEof{Why::kLost, "unexpected EOF"};
const http::SessionEnd kClosed{Why::kServerClosed, "server closed the HTTP/2 connection (GOAWAY)"};
const http::SessionEnd kFlood{Why::kServerError, "server sent a flood of control frames"};
const http::SessionEnd kServerError{Why::kServerError, "HTTP/2 protocol error by the server"};
const http::SessionEnd kNotReading{Why::kPeerNotReading, "server is not reading what we send"};
const http::SessionEnd kOurs{Why::kOurFailure, "HTTP/2 session failed"};

// Every rule that decides whether a request without a response goes again. A head that "began"
// is one whose first HEADERS frame arrived: a 103 before the final head, or a final head cut
// inside its CONTINUATION frames.
const Row kRows[] = {
    {"refused stream", std::nullopt, Reset(kRefusedStream), "server reset the stream (REFUSED_STREAM)", true},
    {"server's protocol error", std::nullopt, Reset(kProtocolError), "server reset the stream (PROTOCOL_ERROR)", true},
    {"other reset", std::nullopt, Reset(kInternalError), "server reset the stream (INTERNAL_ERROR)", false},
    {"reset, the last known code", std::nullopt, Reset(13), "server reset the stream (HTTP_1_1_REQUIRED)", false},
    {"reset, the first unknown code", std::nullopt, Reset(14), "server reset the stream (unknown error code)", false},
    {"goaway before our stream", kClosed, Told(Goaway::kNotTaken),
     "server is shutting down (GOAWAY) and did not take the request", true},
    {"goaway before our stream, then lost", kLost, Told(Goaway::kNotTaken),
     "server is shutting down (GOAWAY) and did not take the request", true},
    {"goaway taking our stream, then closed", kEof, Told(Goaway::kTaken),
     "server closed the connection (GOAWAY) without an answer", false},
    {"goaway taking our stream after a 103", kEof, Told(Goaway::kTaken, true), "unexpected EOF", false},
    {"lost before the head began", kLost, Fate(), "connection lost before the answer", true},
    {"lost after a 103", kLost, Fate(true), "connection reset by peer", false},
    {"lost inside the head's CONTINUATION", kEof, Fate(true), "unexpected EOF", false},
    {"flood before the head", kFlood, Fate(), "server sent a flood of control frames", false},
    {"server's session error before the head", kServerError, Fate(), "HTTP/2 protocol error by the server", false},
    {"server not reading", kNotReading, Fate(), "server is not reading what we send", false},
    {"our own session failure", kOurs, Fate(), "HTTP/2 session failed", false},
    {"head we refused", std::nullopt, Refused("server response headers too large"), "server response headers too large",
     false},
    {"head we refused, then lost", kLost, Refused("malformed HTTP/2 status \"abc\""), "malformed HTTP/2 status \"abc\"",
     false},
    {"malformed response", std::nullopt, Malformed(), "malformed HTTP/2 response", false},
    {"closed without a head", std::nullopt, Fate(), "server ended the stream without an answer", false},
    {"server closed after its goaway, none for our stream", kClosed, Fate(),
     "server closed the HTTP/2 connection (GOAWAY)", false},
};

TEST(Http2Failure, WhyNoResponseAndWhetherTheRequestGoesAgain) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const http::SendFailure failure = http::WhyNoResponse(row.end, row.stream);
    EXPECT_EQ(failure.cause, row.cause);
    EXPECT_EQ(failure.resendable, row.resendable);
  }
}

TEST(Http2Failure, WhyABodyEndedEarly) {
  http::StreamFate closed_by_us = Fate(true);
  closed_by_us.close_code = 3;
  EXPECT_EQ(http::WhyBodyEnded(closed_by_us), "stream closed (FLOW_CONTROL_ERROR)");
  EXPECT_EQ(http::WhyBodyEnded(Reset(0)), "server reset the stream (NO_ERROR)");
  EXPECT_EQ(http::WhyBodyEnded(Malformed()), "malformed HTTP/2 response");
  EXPECT_EQ(http::WhyBodyEnded(Fate(true)), "unexpected EOF");
}

}  // namespace
