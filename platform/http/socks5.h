// The messages of a SOCKS5 client (RFC 1928, with RFC 1929 user name and password), without a
// socket: builders for what the client sends, and parsers for the proxy's replies.
//
// The exchange: greeting -> method reply; when the proxy chose user/password: password
// request -> password reply; then CONNECT request -> CONNECT reply; from there on the connection
// carries the tunnelled bytes.
//
// Each parser takes all the bytes of its reply received so far (from the reply's first byte)
// and returns 0 when the reply is not complete yet (call again with more), or the number of
// bytes the complete reply took; anything after them is no longer the proxy's reply. A reply
// is judged byte by byte, so a wrong byte fails as soon as it has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace http {

// The greeting: SOCKS version 5 and the methods offered: "no authentication", and
// "user name and password" when the proxy address has credentials.
std::string Socks5Greeting(bool offer_password);

// The user name and password request. Fails when the user name is empty or either is longer
// than 255 bytes.
common::Result<std::string> Socks5PasswordRequest(std::string_view user, std::string_view password);

// The CONNECT request for `host` (sent as a name, address type 3, 1 to 255 bytes) and `port`.
common::Result<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port);

enum class Socks5Auth { kNone, kPassword };

struct Socks5MethodReply {
  std::size_t used = 0;  // 0: not complete yet
  Socks5Auth auth = Socks5Auth::kNone;
};

// The proxy's choice among the methods of the greeting; `offered_password` as given to
// Socks5Greeting.
common::Result<Socks5MethodReply> ParseSocks5MethodReply(std::string_view received, bool offered_password);

// The verdict on the user name and password.
common::Result<std::size_t> ParseSocks5PasswordReply(std::string_view received);

// The answer to CONNECT: success, with the address the proxy bound (4, 1 + n or 16 bytes by
// address type, then the port), which this client skips.
common::Result<std::size_t> ParseSocks5ConnectReply(std::string_view received);

}  // namespace http
