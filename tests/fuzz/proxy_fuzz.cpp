// The proxy value parser and the NO_PROXY matcher over arbitrary text.
//
// Input: up to three lines, "proxy value \n NO_PROXY value \n host", then two bytes of port.
// The bytes after the second newline up to the end, less the last two, are the host.
//
// Properties:
//   - ParseProxy accepts or refuses any text, and a value it accepts has a port;
//   - the host and port never hold credentials: rendered as an address, the proxy parses back
//     to the same scheme, host and port, with no credentials;
//   - a NO_PROXY list holding "*" anywhere exempts every host on every port;
//   - the answer of Exempts does not change when the list or the host changes letter case;
//   - ProxySettings never sends a loopback or localhost request through the proxy, and sends a
//     name under localhost through it like any other name (unless NO_PROXY exempts it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/proxy.h"
#include "property.h"

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string_view NextLine(std::string_view& rest) {
  const std::size_t newline = rest.find('\n');
  const std::string_view line = rest.substr(0, newline);
  rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  return line;
}

void CheckProxyValue(std::string_view value) {
  const std::optional<http::Proxy> proxy = http::ParseProxy(value);
  if (!proxy) return;
  CHECK_PROPERTY(proxy->port != 0, {"value", value});
  CHECK_PROPERTY(!proxy->host.empty(), {"value", value});

  static const char* const kSchemes[] = {"http://", "https://", "socks5://"};
  const bool ipv6 = proxy->host.find(':') != std::string::npos;
  const std::string address = kSchemes[static_cast<int>(proxy->scheme)] +
                              (ipv6 ? "[" + proxy->host + "]" : proxy->host) + ":" + std::to_string(proxy->port);
  // An "@" is what would introduce user information; host names and IPv6 literals hold none.
  CHECK_PROPERTY(address.find('@') == std::string::npos, {"value", value}, {"address", address});

  const std::optional<http::Proxy> again = http::ParseProxy(address);
  CHECK_PROPERTY(again.has_value(), {"value", value}, {"address", address});
  CHECK_PROPERTY(
      again->scheme == proxy->scheme && again->host == proxy->host && again->port == proxy->port && !again->credentials,
      {"value", value}, {"address", address}, {"host again", again->host});
}

void CheckNoProxy(std::string_view list, std::string_view host, std::uint16_t port) {
  const http::NoProxyList as_given(list);
  const bool exempt = as_given.Exempts(host, port);

  const http::NoProxyList upper(Upper(list));
  const http::NoProxyList lower(Lower(list));
  CHECK_PROPERTY(upper.Exempts(Upper(host), port) == exempt, {"list", list}, {"host", host});
  CHECK_PROPERTY(lower.Exempts(Lower(host), port) == exempt, {"list", list}, {"host", host});
  CHECK_PROPERTY(as_given.Exempts(Upper(host), port) == exempt, {"list", list}, {"host", host});

  for (const std::string& with_star :
       {std::string(list) + ",*", "*," + std::string(list), " * ," + std::string(list)}) {
    CHECK_PROPERTY(http::NoProxyList(with_star).Exempts(host, port), {"list", with_star}, {"host", host});
  }
}

void CheckLoopbackGoesDirect(std::string_view value, std::string_view list) {
  const std::string proxy_value(value);
  const http::ProxySettings settings(
      http::ProxyEnvironment{.https_proxy = proxy_value, .http_proxy = proxy_value, .no_proxy = std::string(list)});
  for (const std::string_view host :
       {"localhost", "LocalHost", "localhost.", "127.0.0.1", "127.9.8.7", "[::1]", "::1", "[::ffff:127.0.0.1]"}) {
    for (const std::string_view scheme : {"https", "http"}) {
      const auto chosen = settings.Choose({scheme, host, 443});
      CHECK_PROPERTY(chosen.ok() && !chosen.value().has_value(), {"value", value}, {"list", list}, {"host", host});
    }
  }
  const http::NoProxyList no_proxy(list);
  const std::optional<http::Proxy> proxy = http::ParseProxy(value);
  for (const std::string_view host : {"a.localhost", "A.LocalHost."}) {
    const auto chosen = settings.Choose({"https", host, 443});
    const bool proxied = proxy && !no_proxy.Exempts(host, 443);
    CHECK_PROPERTY(chosen.ok() && chosen.value().has_value() == proxied, {"value", value}, {"list", list},
                   {"host", host});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::uint16_t port = 443;
  if (rest.size() >= 2) {
    port = static_cast<std::uint16_t>(static_cast<unsigned char>(rest[rest.size() - 2]) << 8 |
                                      static_cast<unsigned char>(rest[rest.size() - 1]));
    rest.remove_suffix(2);
  }
  const std::string_view value = NextLine(rest);
  const std::string_view list = NextLine(rest);
  const std::string_view host = rest;

  CheckProxyValue(value);
  CheckNoProxy(list, host, port);
  CheckLoopbackGoesDirect(value, list);
  return 0;
}
