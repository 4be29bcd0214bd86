// HTTP/1.1 over a stream: the request as we send it, and the response read with ResponseReader.
#pragma once

#include <memory>
#include <string>

#include "platform/http/connection.h"

namespace http {

inline constexpr const char* kUserAgentHttp1 = "platform-http/1.1";

// The request head in its exact order: request line, Host, User-Agent, Authorization, Referer,
// Accept-Encoding, Proxy-Authorization; no Connection and no Content-Length.
std::string Http1RequestBytes(const RequestHead& request);

std::unique_ptr<Connection> NewHttp1Connection(std::unique_ptr<Stream> stream);

}  // namespace http
