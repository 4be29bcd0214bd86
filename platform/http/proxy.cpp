#include "platform/http/proxy.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/text.h"
#include "platform/http/authority.h"
#include "platform/http/causes.h"
#include "platform/http/url.h"

namespace http {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A variable counts only when non-empty, so an empty HTTPS_PROXY does not hide https_proxy.
std::string GetenvEither(const char* upper_name, const char* lower_name) {
  auto value = Getenv(upper_name);
  return value.empty() ? Getenv(lower_name) : value;
}

// A proxy value or NO_PROXY entry gives its port in at most five digits: "000080" is refused
// there, though a web address may have it.
std::optional<std::uint16_t> ParseProxyPort(std::string_view text) {
  if (text.size() > 5) return std::nullopt;
  return ParsePort(text);
}

// The characters of a host name as written in an address (after lower-casing). Anything else,
// such as a space or a percent escape, makes the value unusable rather than guessed at.
bool IsHostNameSyntax(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

std::optional<ProxyScheme> ProxySchemeNamed(std::string_view name) {
  for (const ProxyScheme scheme : kProxySchemes) {
    if (RulesOf(scheme).name == name) return scheme;
  }
  return std::nullopt;
}

// The authority of a proxy value, or a NO_PROXY entry ("host", "host:port", "[v6]:port"), split;
// none when a bracketed host is not exactly an IPv6 address in brackets.
std::optional<AuthorityParts> SplitProxyAuthority(std::string_view text) {
  AuthorityParts parts = SplitAuthority(text);
  if (parts.flaw != AuthorityParts::Flaw::kNone || (parts.bracketed && !IsIpv6Address(parts.host))) {
    return std::nullopt;
  }
  return parts;
}

std::optional<Proxy> ParseProxyUrl(std::string_view value) {
  const auto scheme_end = value.find("://");
  const auto scheme = ProxySchemeNamed(common::AsciiLower(value.substr(0, scheme_end)));
  if (!scheme) return std::nullopt;
  Proxy proxy;
  proxy.scheme = *scheme;

  // The authority ends where a path, query or fragment starts; none of those is used.
  auto authority = value.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto split = SplitProxyAuthority(authority);
  if (!split) return std::nullopt;

  // "@proxy" names no user: no credentials are sent.
  if (split->userinfo && !split->userinfo->empty()) {
    auto user = PercentDecode(*split->user);
    auto password = split->password ? PercentDecode(*split->password) : std::optional<std::string>("");
    if (!user || !password) return std::nullopt;
    proxy.credentials = ProxyCredentials{std::move(*user), std::move(*password)};
  }

  proxy.host = common::AsciiLower(split->host);
  if (!IsHostNameSyntax(proxy.host) && !IsIpv6Address(proxy.host)) return std::nullopt;
  // "host:" with nothing after the colon is a valid address with the default port.
  if (!split->port || split->port->empty()) {
    proxy.port = RulesOf(proxy.scheme).default_port;
  } else {
    const auto number = ParseProxyPort(*split->port);
    if (!number || *number == 0) return std::nullopt;
    proxy.port = *number;
  }
  return proxy;
}

// The host of a request address without the brackets of an IPv6 literal, lower-cased.
std::string NormalizeHost(std::string_view host) { return common::AsciiLower(WithoutBrackets(host)); }

// Whether `host` lies strictly under the domain `domain` ("a.example.com" under "example.com").
bool IsUnder(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// `host` is lower-cased. The address parser drops a trailing dot from the host it hands over;
// one is allowed here as well, so "localhost." is the same host whoever asks.
bool IsLocalhostName(std::string_view host) { return host == "localhost" || host == "localhost."; }

bool IsLoopbackAddress(std::string_view host) {
  const auto address = ParseIpAddress(host);
  return address && IsLoopback(*address);
}

}  // namespace

ProxySchemeRules RulesOf(ProxyScheme scheme) {
  switch (scheme) {
    case ProxyScheme::kHttp:
      return {.name = "http",
              .default_port = 80,
              .tls = false,
              .to_https = ProxyPath::kConnectTunnel,
              .to_http = ProxyPath::kForward};
    case ProxyScheme::kHttps:
      return {.name = "https",
              .default_port = 443,
              .tls = true,
              .to_https = ProxyPath::kConnectTunnel,
              .to_http = ProxyPath::kForward};
    case ProxyScheme::kSocks5:
      return {.name = "socks5",
              .default_port = 1080,
              .tls = false,
              .to_https = ProxyPath::kSocks5Tunnel,
              .to_http = ProxyPath::kSocks5Tunnel};
  }
  std::abort();  // not a ProxyScheme
}

ProxyPath PathThrough(const Proxy& proxy, std::string_view origin_scheme) {
  const ProxySchemeRules rules = RulesOf(proxy.scheme);
  return origin_scheme == "https" ? rules.to_https : rules.to_http;
}

ProxyEnvironment ReadProxyEnvironment() {
  return ProxyEnvironment{
      .https_proxy = GetenvEither("HTTPS_PROXY", "https_proxy"),
      .http_proxy = GetenvEither("HTTP_PROXY", "http_proxy"),
      .no_proxy = GetenvEither("NO_PROXY", "no_proxy"),
      .request_method = Getenv("REQUEST_METHOD"),
  };
}

std::optional<Proxy> ParseProxy(std::string_view value) {
  const auto scheme_end = value.find("://");
  // "host:3128" has no scheme, though a generic URL parser would read "host" as one; only a
  // name of scheme syntax directly before "://" counts as a scheme.
  if (scheme_end == std::string_view::npos || !IsSchemeSyntax(value.substr(0, scheme_end))) {
    return ParseProxyUrl("http://" + std::string(value));
  }
  return ParseProxyUrl(value);
}

bool NoProxyList::InRange(const IpAddress& ip, const IpAddress& range, int prefix_bits) {
  if (ip.v6 != range.v6) return false;
  const int full_bytes = prefix_bits / 8;
  const auto full_bytes_end = static_cast<std::ptrdiff_t>(full_bytes);
  if (!std::equal(ip.bytes.begin(), ip.bytes.begin() + full_bytes_end, range.bytes.begin())) {
    return false;
  }
  const int rest_bits = prefix_bits % 8;
  if (rest_bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest_bits));
  return (ip.bytes[static_cast<std::size_t>(full_bytes)] & mask) ==
         (range.bytes[static_cast<std::size_t>(full_bytes)] & mask);
}

// `entry` is trimmed, lower-cased, non-empty and not "*".
std::optional<NoProxyList::Entry> NoProxyList::ParseEntry(std::string_view entry) {
  Entry parsed;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto address = ParseIpAddress(entry.substr(0, slash));
    const auto bits = entry.substr(slash + 1);
    int prefix_bits = -1;
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix_bits);
    if (!address || ec != std::errc() || end != bits.data() + bits.size() || prefix_bits < 0 ||
        prefix_bits > (address->v6 ? 128 : 32)) {
      return std::nullopt;
    }
    parsed.kind = Entry::Kind::kRange;
    parsed.address = *address;
    parsed.prefix_bits = prefix_bits;
    return parsed;
  }

  // A bare IPv6 address holds colons but no port; it has to be tried before host:port.
  if (const auto address = ParseIpAddress(entry)) {
    parsed.kind = Entry::Kind::kAddress;
    parsed.address = *address;
    return parsed;
  }

  // No host holds an "@", so an entry with one could match nothing.
  const auto split = SplitProxyAuthority(entry);
  if (!split || split->userinfo) return std::nullopt;
  auto host = split->host;
  if (split->port) {
    parsed.port = ParseProxyPort(*split->port);
    if (!parsed.port) return std::nullopt;
  }
  if (const auto address = ParseIpAddress(host)) {
    parsed.kind = Entry::Kind::kAddress;
    parsed.address = *address;
    return parsed;
  }
  if (host.starts_with('.')) {
    parsed.kind = Entry::Kind::kSubdomains;
    host.remove_prefix(1);
  } else {
    parsed.kind = Entry::Kind::kName;
  }
  if (host.empty()) return std::nullopt;
  parsed.name = host;
  return parsed;
}

NoProxyList::NoProxyList(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto entry = common::AsciiLower(Trim(value.substr(0, comma)));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      exempts_all_ = true;
      continue;
    }
    if (auto parsed = ParseEntry(entry)) entries_.push_back(std::move(*parsed));
  }
}

bool NoProxyList::EntryExempts(const Entry& entry, const std::optional<IpAddress>& ip, std::string_view name,
                               std::uint16_t port) {
  if (entry.port && *entry.port != port) return false;
  switch (entry.kind) {
    case Entry::Kind::kAddress: return ip && ip->v6 == entry.address.v6 && ip->bytes == entry.address.bytes;
    case Entry::Kind::kRange: return ip && InRange(*ip, entry.address, entry.prefix_bits);
    case Entry::Kind::kName: return !ip && (name == entry.name || IsUnder(name, entry.name));
    case Entry::Kind::kSubdomains: return !ip && IsUnder(name, entry.name);
  }
  return false;
}

bool NoProxyList::Exempts(std::string_view host, std::uint16_t port) const {
  if (exempts_all_) return true;
  const auto name = NormalizeHost(host);
  const auto ip = ParseIpAddress(name);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return EntryExempts(entry, ip, name, port); });
}

ProxySettings::ProxySettings(const ProxyEnvironment& environment)
    : https_proxy_(environment.https_proxy.empty() ? std::nullopt : ParseProxy(environment.https_proxy)),
      http_proxy_(environment.http_proxy.empty() ? std::nullopt : ParseProxy(environment.http_proxy)),
      no_proxy_(environment.no_proxy),
      under_cgi_(!environment.request_method.empty()) {}

common::Result<std::optional<Proxy>> ProxySettings::Choose(const RequestAddress& address) const {
  const auto scheme = common::AsciiLower(address.scheme);
  const std::optional<Proxy>* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_proxy_;
  } else if (scheme == "http") {
    if (under_cgi_ && http_proxy_) {
      return common::Error(CauseText<Cause::kProxyRefusedUnderCgi>());
    }
    proxy = &http_proxy_;
  } else {
    return std::optional<Proxy>();
  }
  if (!*proxy) return std::optional<Proxy>();

  const auto host = NormalizeHost(address.host);
  if (IsLocalhostName(host) || IsLoopbackAddress(host)) return std::optional<Proxy>();
  if (no_proxy_.Exempts(host, address.port)) return std::optional<Proxy>();
  return *proxy;
}

}  // namespace http
