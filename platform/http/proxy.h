// Which proxy, if any, a request goes through.
//
// Environment, read once per process by the client at its first request:
//   HTTPS_PROXY / https_proxy  proxy for https addresses
//   HTTP_PROXY  / http_proxy   proxy for plain http addresses
//   NO_PROXY    / no_proxy     exclusions
//   REQUEST_METHOD             set when running as CGI (see Choose)
// A variable counts only when non-empty; the upper-case name wins when non-empty, else the
// lower-case one is used.
//
// A proxy value is an address with the scheme http, https or socks5 ("http://user:pw@host:3128").
// A value without "://" is read as if "http://" stood in front ("host:3128"). A value that does
// not parse, or names another scheme, is ignored: the request goes direct, without an error.
//
// Requests to the host "localhost" (any letter case, with or without a trailing dot) and to
// loopback addresses (127.0.0.0/8, ::1, and 127.0.0.0/8 written as an IPv4-mapped IPv6 address)
// never go through a proxy. A name under ".localhost" ("app.localhost") goes through it like
// any other name: the proxy, which resolves it, decides where it leads.
//
// NO_PROXY is a comma-separated list; each entry is trimmed and lower-cased, empty entries are
// skipped. Entry forms:
//   *                       no request uses a proxy
//   10.1.2.3   ::1          that IP address
//   10.0.0.0/8 fd00::/8     any IP address in that range
//   example.com             that host and every host under it (www.example.com)
//   .example.com            only hosts under it, not example.com itself
//   any of the above but ranges with ":port" (IPv6 addresses in brackets: "[::1]:8080"):
//                           only requests to that port
// Host names compare case-insensitively. Name entries match only hosts given by name, and
// address entries only hosts given as IP addresses: no name lookup is done to compare them.
// Entries that fit no form (a bad port, a bad range) are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/http/ip_address.h"

namespace http {

// The proxy-related environment, as the effective value of each pair of variables. The "{}"
// initializers let a caller name only the variables it sets: {.http_proxy = "proxy:3128"}.
struct ProxyEnvironment {
  std::string https_proxy{};
  std::string http_proxy{};
  std::string no_proxy{};
  std::string request_method{};
};

// Reads the variables listed above from the process environment.
ProxyEnvironment ReadProxyEnvironment();

enum class ProxyScheme { kHttp, kHttps, kSocks5 };
inline constexpr ProxyScheme kProxySchemes[] = {ProxyScheme::kHttp, ProxyScheme::kHttps, ProxyScheme::kSocks5};

// How a request reaches its origin through a proxy.
enum class ProxyPath {
  kForward,        // the proxy is sent the request itself, naming the whole address
  kConnectTunnel,  // an HTTP CONNECT tunnel to the origin carries the request
  kSocks5Tunnel,   // a SOCKS5 tunnel to the origin carries the request
};

// Everything that depends on a proxy's scheme.
struct ProxySchemeRules {
  std::string_view name;  // in a proxy address
  std::uint16_t default_port;
  bool tls;            // the connection to the proxy itself is TLS
  ProxyPath to_https;  // the path to an https origin
  ProxyPath to_http;   // the path to a plain http origin
};

// The one place a scheme's rules are decided, by an exhaustive switch: a scheme added to
// ProxyScheme (and kProxySchemes) does not compile until it answers every question here.
ProxySchemeRules RulesOf(ProxyScheme scheme);

struct ProxyCredentials {
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; empty when the address gave none

  bool operator==(const ProxyCredentials&) const = default;
};

struct Proxy {
  ProxyScheme scheme = ProxyScheme::kHttp;
  std::string host;  // lower-cased; an IPv6 address without brackets
  std::uint16_t port = 0;
  std::optional<ProxyCredentials> credentials;  // present when the address had "user@"

  bool operator==(const Proxy&) const = default;
};

// The path through `proxy` to an origin of `origin_scheme` ("https" or "http").
ProxyPath PathThrough(const Proxy& proxy, std::string_view origin_scheme);

// Parses a proxy value as described above. An absent port is the scheme's default: http 80,
// https 443, socks5 1080. Nothing after the host and port (a path such as "/") is used.
std::optional<Proxy> ParseProxy(std::string_view value);

// A parsed NO_PROXY value.
class NoProxyList {
 public:
  NoProxyList() = default;  // exempts nothing
  explicit NoProxyList(std::string_view value);

  // Whether a request to `host` (a name, an IPv4 address, or an IPv6 address with or without
  // brackets) on `port` is exempt from the proxy.
  bool Exempts(std::string_view host, std::uint16_t port) const;

 private:
  struct Entry {
    enum class Kind { kAddress, kRange, kName, kSubdomains } kind = Kind::kName;
    IpAddress address;                  // address, range
    int prefix_bits = 0;                // range
    std::string name;                   // name, subdomains: without the leading dot
    std::optional<std::uint16_t> port;  // address, name, subdomains
  };

  static std::optional<Entry> ParseEntry(std::string_view entry);
  static bool InRange(const IpAddress& ip, const IpAddress& range, int prefix_bits);
  static bool EntryExempts(const Entry& entry, const std::optional<IpAddress>& ip, std::string_view name,
                           std::uint16_t port);

  bool exempts_all_ = false;
  std::vector<Entry> entries_;
};

// The address a request goes to. `port` is the effective one (443 or 80 when the address gave
// none).
struct RequestAddress {
  std::string_view scheme;  // "https" or "http"
  std::string_view host;
  std::uint16_t port = 0;
};

// The proxy settings of the process, decided once from a ProxyEnvironment.
class ProxySettings {
 public:
  explicit ProxySettings(const ProxyEnvironment& environment);

  // The proxy for a request, std::nullopt to connect directly, or an error when the request
  // must not be sent at all.
  //
  // When REQUEST_METHOD is set the program may run as a CGI script, where the web server turns
  // a request's "Proxy:" header into HTTP_PROXY: anyone could then pick the proxy that sees
  // our plain http traffic. So while an http proxy is configured (and parses) under
  // REQUEST_METHOD, every plain http request fails, whatever NO_PROXY says and whatever the
  // host; https requests are unaffected, since https_proxy cannot come from a header name.
  common::Result<std::optional<Proxy>> Choose(const RequestAddress& address) const;

 private:
  std::optional<Proxy> https_proxy_;
  std::optional<Proxy> http_proxy_;
  NoProxyList no_proxy_;
  bool under_cgi_ = false;
};

}  // namespace http
