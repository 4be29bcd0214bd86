// HTTP/2 over a stream, on libnghttp2's client session: framing, HPACK and flow control are the
// library's; the request's fields, reading the response and judging failures are ours.
//
// The session carries one request at a time and stays open for the next one. Receive windows:
// 4 MiB per stream and 1 GiB for the connection, so a body over a fast link never waits on flow
// control; what arrives is consumed at once, so memory does not grow with the body.
#pragma once

#include <memory>

#include "platform/http/connection.h"

namespace http {

inline constexpr const char* kUserAgentHttp2 = "platform-http/2.0";

// Starts the session (preface and SETTINGS go out with the first request).
common::Result<std::unique_ptr<Connection>> NewHttp2Connection(std::unique_ptr<Stream> stream);

}  // namespace http
