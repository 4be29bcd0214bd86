/*
 * Parses address text into bytes with inet_pton, and handles brackets on the host text alone.
 * ParseIpAddress refuses brackets, WithoutBrackets strips them and JoinHostPort adds them, so a
 * bracketed host must be stripped before it is parsed or joined.
 */
#include "platform/http/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace http {

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton reads a C string: a byte it would stop at (a NUL) must not hide the rest.
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  };
  if (text.empty() || !std::all_of(text.begin(), text.end(), allowed)) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  // IPv4 fills bytes 0 to 3 and the rest stay zero, so comparing whole arrays still works.
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    address.v6 = true;
    return address;
  }
  return std::nullopt;
}

bool IsLoopback(const IpAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return address.bytes == kLoopback6 ||
         (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin()) && address.bytes[12] == 127);
}

std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string text;
  // A colon marks an IPv6 literal; a host already in brackets would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text.append(":").append(std::to_string(port));
}

}  // namespace http
