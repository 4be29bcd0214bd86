// IP addresses written as text: telling them from host names, their bytes, and the brackets an
// IPv6 address wears inside an address or an authority.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4

  bool operator==(const IpAddress&) const = default;
};

// An IPv4 address in dotted decimal ("127.0.0.1") or an IPv6 address without brackets ("::1");
// nothing else: no brackets, no zone, no other IPv4 form, no byte after the address.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

inline bool IsIpAddress(std::string_view text) { return ParseIpAddress(text).has_value(); }
inline bool IsIpv4Address(std::string_view text) {
  const auto address = ParseIpAddress(text);
  return address && !address->v6;
}
inline bool IsIpv6Address(std::string_view text) {
  const auto address = ParseIpAddress(text);
  return address && address->v6;
}

// Whether the address is a loopback one: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool IsLoopback(const IpAddress& address);

// `host` without the brackets of an IPv6 literal ("[::1]" gives "::1"); anything else as it is.
std::string_view WithoutBrackets(std::string_view host);

// `host` (a name, or an IP address without brackets) and `port` as an authority:
// "example.com:443", "[::1]:8443".
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace http
