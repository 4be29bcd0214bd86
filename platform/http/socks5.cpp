/*
 * Builds the client's SOCKS5 messages as byte strings and judges the proxy's replies from whatever
 * prefix has arrived. Nothing is remembered between calls, so the caller passes a reply again from
 * its first byte, with more behind it, until a parser returns a nonzero length or an error. The
 * builders check field sizes before writing, because each length travels in a single byte. The
 * parsers test a byte's presence before reading it.
 */
#include "platform/http/socks5.h"

#include "platform/http/causes.h"

namespace http {
namespace {

constexpr char kVersion = 0x05;
constexpr char kPasswordVersion = 0x01;  // of the RFC 1929 sub-negotiation
constexpr char kMethodNone = 0x00;
constexpr char kMethodPassword = 0x02;
// Unsigned, to match what Byte returns: where char is signed, a plain char of this value would be
// -1 and never equal 255.
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr char kCommandConnect = 0x01;
constexpr char kAddressIPv4 = 0x01;
constexpr char kAddressName = 0x03;
constexpr char kAddressIPv6 = 0x04;
constexpr std::size_t kMaxField = 255;

common::Error MalformedReply() { return common::Error(CauseText<Cause::kSocksMalformedReply>()); }

// Without the cast, a name length of 200 could read as -56 and become a huge size.
unsigned char Byte(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// A length-prefixed field of the requests.
void AppendField(std::string& out, std::string_view field) {
  // Callers must have checked the size against kMaxField: 256 would be written as length 0. An
  // empty field is just the zero length byte, which is how an empty password is sent.
  out += static_cast<char>(field.size());
  out += field;
}

std::string ConnectFailure(unsigned char code) {
  static constexpr const char* kReasons[] = {
      "general failure",       "connection not allowed by the proxy's rules",
      "network unreachable",   "host unreachable",
      "connection refused",    "TTL expired",
      "command not supported", "address type not supported",
  };
  // Code 5 takes index 4, "connection refused"; code 9 becomes "reply code 9".
  const std::string reason =
      code >= 1 && code <= 8 ? std::string(kReasons[code - 1]) : "reply code " + std::to_string(code);
  return CauseText<Cause::kSocksCouldNotConnect>(reason);
}

}  // namespace

std::string Socks5Greeting(bool offer_password) {
  std::string greeting{kVersion};
  if (offer_password) {
    // The count of methods comes before them, so the whole greeting is 05 02 00 02, or 05 01 00
    // without a password.
    greeting += {2, kMethodNone, kMethodPassword};
  } else {
    greeting += {1, kMethodNone};
  }
  return greeting;
}

common::Result<std::string> Socks5PasswordRequest(std::string_view user, std::string_view password) {
  if (user.empty()) return common::Error(CauseText<Cause::kSocksEmptyUser>());
  if (user.size() > kMaxField) return common::Error(CauseText<Cause::kSocksUserTooLong>());
  if (password.size() > kMaxField) return common::Error(CauseText<Cause::kSocksPasswordTooLong>());
  std::string request{kPasswordVersion};
  AppendField(request, user);
  AppendField(request, password);
  return request;
}

common::Result<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port) {
  if (host.empty()) return common::Error(CauseText<Cause::kSocksEmptyHost>());
  if (host.size() > kMaxField) return common::Error(CauseText<Cause::kSocksHostTooLong>());
  std::string request{kVersion, kCommandConnect, 0x00, kAddressName};
  AppendField(request, host);
  // High byte first: port 443 (0x01BB) goes out as 01 BB.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  return request;
}

common::Result<Socks5MethodReply> ParseSocks5MethodReply(std::string_view received, bool offered_password) {
  if (received.empty()) return Socks5MethodReply{};
  if (received[0] != kVersion) return MalformedReply();
  if (received.size() < 2) return Socks5MethodReply{};
  const unsigned char method = Byte(received, 1);
  if (method == kNoAcceptableMethod) {
    return common::Error(CauseText<Cause::kSocksNoMethod>());
  }
  // Accepted even when a password was offered; the proxy then expects no password request.
  if (method == kMethodNone) return Socks5MethodReply{2, Socks5Auth::kNone};
  if (method == kMethodPassword && offered_password) {
    return Socks5MethodReply{2, Socks5Auth::kPassword};
  }
  return MalformedReply();  // a method we did not offer
}

common::Result<std::size_t> ParseSocks5PasswordReply(std::string_view received) {
  if (received.empty()) return std::size_t{0};
  if (received[0] != kPasswordVersion) return MalformedReply();
  if (received.size() < 2) return std::size_t{0};
  if (received[1] != 0) {
    return common::Error(CauseText<Cause::kSocksCredentialsRefused>());
  }
  return std::size_t{2};
}

common::Result<std::size_t> ParseSocks5ConnectReply(std::string_view received) {
  // VER REP RSV ATYP ADDR PORT. RSV is not checked: it carries nothing.
  if (received.empty()) return std::size_t{0};
  if (received[0] != kVersion) return MalformedReply();
  if (received.size() < 2) return std::size_t{0};
  // A failure is final whatever follows: a proxy may close without sending the rest.
  if (received[1] != 0) return common::Error(ConnectFailure(Byte(received, 1)));
  // The address type is the fourth byte, and it decides how long the rest is.
  if (received.size() < 4) return std::size_t{0};
  std::size_t address_size;
  std::size_t address_at = 4;
  switch (received[3]) {
    case kAddressIPv4: address_size = 4; break;
    case kAddressIPv6: address_size = 16; break;
    case kAddressName:
      if (received.size() < 5) return std::size_t{0};
      address_size = Byte(received, 4);
      address_at = 5;
      break;
    default: return MalformedReply();
  }
  // The 2 is the port. IPv4 gives 4 + 4 + 2 = 10, an 11-byte name 5 + 11 + 2 = 18; the total is
  // never 0, so 0 can only mean incomplete.
  const std::size_t total = address_at + address_size + 2;
  return received.size() < total ? std::size_t{0} : total;
}

}  // namespace http
