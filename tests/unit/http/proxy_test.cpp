#include "platform/http/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using http::NoProxyList;
using http::ParseProxy;
using http::Proxy;
using http::ProxyCredentials;
using http::ProxyEnvironment;
using http::ProxyPath;
using http::ProxyScheme;
using http::ProxySettings;
using http::ReadProxyEnvironment;

TEST(NoProxyList, EveryEntryForm) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool exempt;
  };
  const Case cases[] = {
      // "*" alone and among other entries
      {"*", "example.com", 443, true},
      {"*", "10.0.0.1", 80, true},
      {"foo.org, *", "example.com", 443, true},
      // exact host and its subdomains
      {"example.com", "example.com", 443, true},
      {"example.com", "www.example.com", 443, true},
      {"example.com", "a.b.example.com", 80, true},
      {"example.com", "notexample.com", 443, false},
      {"example.com", "example.com.evil.org", 443, false},
      {"example.com", "example.org", 443, false},
      // leading dot: subdomains only
      {".example.com", "example.com", 443, false},
      {".example.com", "www.example.com", 443, true},
      {".example.com", "xexample.com", 443, false},
      // host:port
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:8443", "www.example.com", 8443, true},
      {".example.com:80", "www.example.com", 80, true},
      {".example.com:80", "www.example.com", 443, false},
      {"10.1.2.3:8080", "10.1.2.3", 8080, true},
      {"10.1.2.3:8080", "10.1.2.3", 80, false},
      // IPv4 address
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      // a name entry never matches an address by its text ending
      {"2.3", "10.1.2.3", 443, false},
      // IPv4 ranges
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/24", "192.168.1.255", 80, true},
      {"192.168.1.0/24", "192.168.2.1", 80, false},
      {"172.16.0.0/12", "172.31.255.255", 80, true},
      {"172.16.0.0/12", "172.32.0.0", 80, false},
      {"0.0.0.0/0", "8.8.8.8", 80, true},
      {"0.0.0.0/0", "2001:db8::1", 80, false},
      {"10.0.0.0/8", "example.com", 443, false},
      // IPv6 literals, with and without brackets and ports, in any notation
      {"::1", "::1", 443, true},
      {"::1", "[::1]", 443, true},
      {"[::1]", "::1", 80, true},
      {"2001:db8::1", "2001:0db8:0:0:0:0:0:1", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      {"[2001:db8::1]:443", "2001:db8::2", 443, false},
      // IPv6 ranges
      {"2001:db8::/32", "2001:db8:ffff::1", 443, true},
      {"2001:db8::/32", "2001:db9::1", 443, false},
      {"fd00::/7", "fdff::1", 443, true},
      {"fc00::/7", "fe00::1", 443, false},
      {"2001:db8::/32", "32.1.13.184", 443, false},
      // letter case in the list and in the host
      {"EXAMPLE.COM", "www.example.com", 443, true},
      {"example.com", "WWW.Example.COM", 443, true},
      {"[2001:DB8::1]", "2001:db8::1", 443, true},
      {"2001:db8::1", "[2001:DB8::1]", 443, true},
      // whitespace around entries, empty entries
      {"  foo.org ,\texample.com  ", "example.com", 443, true},
      {" foo.org , example.com:8443 ", "example.com", 8443, true},
      {",,example.com,,", "example.com", 443, true},
      {" , ", "example.com", 443, false},
      {"", "example.com", 443, false},
      // entries that fit no form are skipped, the others still apply
      {"example.com:http", "example.com", 80, false},
      {"example.com:70000", "example.com", 4464, false},  // 70000 wrapped to 16 bits
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"10.0.0.0/x, example.com", "example.com", 443, true},
      {"., example.com", "example.com", 443, true},
      {"[::1", "::1", 443, false},
      {"[::1]x", "::1", 443, false},
      {"example.com:", "example.com", 443, false},
      {"example.com:000443", "example.com", 443, false},  // at most five digits
      {"example.com:00443", "example.com", 443, true},
      {"user@example.com", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyList(c.list).Exempts(c.host, c.port), c.exempt)
        << "NO_PROXY=\"" << c.list << "\" host " << c.host << " port " << c.port;
  }
}

TEST(NoProxyList, DefaultExemptsNothing) { EXPECT_FALSE(NoProxyList().Exempts("example.com", 443)); }

TEST(ParseProxy, ValuesThatParse) {
  struct Case {
    const char* value;
    Proxy expected;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", {ProxyScheme::kHttp, "proxy.example", 3128, std::nullopt}},
      {"proxy.example:3128", {ProxyScheme::kHttp, "proxy.example", 3128, std::nullopt}},
      {"proxy.example", {ProxyScheme::kHttp, "proxy.example", 80, std::nullopt}},
      {"10.0.0.5:8080", {ProxyScheme::kHttp, "10.0.0.5", 8080, std::nullopt}},
      {"http://proxy.example/", {ProxyScheme::kHttp, "proxy.example", 80, std::nullopt}},
      {"http://proxy.example:", {ProxyScheme::kHttp, "proxy.example", 80, std::nullopt}},
      {"https://proxy.example", {ProxyScheme::kHttps, "proxy.example", 443, std::nullopt}},
      {"https://proxy.example:8443", {ProxyScheme::kHttps, "proxy.example", 8443, std::nullopt}},
      {"socks5://proxy.example", {ProxyScheme::kSocks5, "proxy.example", 1080, std::nullopt}},
      {"socks5://127.0.0.1:9050", {ProxyScheme::kSocks5, "127.0.0.1", 9050, std::nullopt}},
      {"HTTP://Proxy.Example:3128", {ProxyScheme::kHttp, "proxy.example", 3128, std::nullopt}},
      {"http://[::1]:3128", {ProxyScheme::kHttp, "::1", 3128, std::nullopt}},
      {"[2001:db8::5]", {ProxyScheme::kHttp, "2001:db8::5", 80, std::nullopt}},
      {"socks5://[2001:DB8::5]", {ProxyScheme::kSocks5, "2001:db8::5", 1080, std::nullopt}},
      {"http://user:secret@proxy.example:3128",
       {ProxyScheme::kHttp, "proxy.example", 3128, ProxyCredentials{"user", "secret"}}},
      {"user:secret@proxy.example", {ProxyScheme::kHttp, "proxy.example", 80, ProxyCredentials{"user", "secret"}}},
      {"http://us%40er:p%3Aa%25ss%2Fw@proxy.example",
       {ProxyScheme::kHttp, "proxy.example", 80, ProxyCredentials{"us@er", "p:a%ss/w"}}},
      {"http://user@proxy.example", {ProxyScheme::kHttp, "proxy.example", 80, ProxyCredentials{"user", ""}}},
      {"http://user:@proxy.example", {ProxyScheme::kHttp, "proxy.example", 80, ProxyCredentials{"user", ""}}},
      {"http://user:p@ss@proxy.example", {ProxyScheme::kHttp, "proxy.example", 80, ProxyCredentials{"user", "p@ss"}}},
      {"socks5://u:p@[::1]:1081", {ProxyScheme::kSocks5, "::1", 1081, ProxyCredentials{"u", "p"}}},
      {"http://@proxy.example", {ProxyScheme::kHttp, "proxy.example", 80, std::nullopt}},
      {"http://:@proxy.example", {ProxyScheme::kHttp, "proxy.example", 80, ProxyCredentials{"", ""}}},
      {"http://proxy.example:03128", {ProxyScheme::kHttp, "proxy.example", 3128, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto proxy = ParseProxy(c.value);
    ASSERT_TRUE(proxy.has_value()) << c.value;
    EXPECT_EQ(*proxy, c.expected) << c.value;
  }
}

TEST(ParseProxy, ValuesThatDoNotParseAreIgnored) {
  const char* const values[] = {
      "",
      "http://",
      "ftp://proxy.example",
      "socks4://proxy.example",
      "socks5h://proxy.example",
      "http://proxy.example:99999",
      "http://proxy.example:0",
      "http://proxy.example:-1",
      "http://proxy.example:port",
      "http://bad host:80",
      "http://::1:80",
      "http://[::1",
      "http://[not-v6]:80",
      "http://[::1]x",
      "http://[::1]x:80",
      "http://proxy.example:003128",
      "http://proxy.example:+80",
      "http://proxy.example: 80",
      "http://user:%zz@proxy.example",
      "http://user:%4@proxy.example",
      "http://user@",
  };
  for (const char* value : values) EXPECT_FALSE(ParseProxy(value).has_value()) << value;
}

// A proxy as "scheme://host:port".
std::string Address(const http::Proxy& proxy) {
  static const char* const kSchemes[] = {"http://", "https://", "socks5://"};
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  return kSchemes[static_cast<int>(proxy.scheme)] + (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" +
         std::to_string(proxy.port);
}

// The proxy chosen for a request, "" for a direct connection, or "error".
std::string Chosen(const ProxyEnvironment& environment, const char* scheme, const char* host, std::uint16_t port) {
  const auto result = ProxySettings(environment).Choose({scheme, host, port});
  if (!result.ok()) return "error";
  return result.value() ? Address(*result.value()) : "";
}

// How each scheme's proxy carries a request to each kind of origin, and whether we speak TLS
// to the proxy itself.
TEST(ProxySchemeRules, PathToEachOrigin) {
  struct Case {
    ProxyScheme scheme;
    const char* origin_scheme;
    ProxyPath path;
    bool tls;
  };
  const Case cases[] = {
      {ProxyScheme::kHttp, "https", ProxyPath::kConnectTunnel, false},
      {ProxyScheme::kHttp, "http", ProxyPath::kForward, false},
      {ProxyScheme::kHttps, "https", ProxyPath::kConnectTunnel, true},
      {ProxyScheme::kHttps, "http", ProxyPath::kForward, true},
      {ProxyScheme::kSocks5, "https", ProxyPath::kSocks5Tunnel, false},
      {ProxyScheme::kSocks5, "http", ProxyPath::kSocks5Tunnel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::RulesOf(c.scheme).name) + " proxy to " + c.origin_scheme);
    EXPECT_EQ(http::PathThrough(Proxy{c.scheme, "proxy.example", 1, std::nullopt}, c.origin_scheme), c.path);
    EXPECT_EQ(http::RulesOf(c.scheme).tls, c.tls);
  }
}

TEST(ProxySettings, Choice) {
  struct Case {
    ProxyEnvironment environment;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* chosen;
  };
  const ProxyEnvironment both{.https_proxy = "s.proxy:1", .http_proxy = "p.proxy:2"};
  const Case cases[] = {
      // the scheme picks the variable
      {both, "https", "example.com", 443, "http://s.proxy:1"},
      {both, "http", "example.com", 80, "http://p.proxy:2"},
      {{.https_proxy = "s.proxy:1"}, "http", "example.com", 80, ""},
      {{.http_proxy = "p.proxy:2"}, "https", "example.com", 443, ""},
      {{}, "https", "example.com", 443, ""},
      // an unparsable value means a direct connection, not an error
      {{.https_proxy = "ftp://s.proxy"}, "https", "example.com", 443, ""},
      // the host localhost and loopback addresses go direct...
      {both, "https", "localhost", 443, ""},
      {both, "https", "LocalHost", 443, ""},
      {both, "http", "localhost.", 80, ""},
      {both, "https", "LOCALHOST.", 443, ""},
      {both, "https", "127.0.0.1", 443, ""},
      {both, "http", "127.255.0.9", 8080, ""},
      {both, "https", "::1", 443, ""},
      {both, "https", "[::1]", 443, ""},
      {both, "https", "::ffff:127.0.0.1", 443, ""},
      // ...but not names under localhost, nor names that merely contain it
      {both, "https", "app.localhost", 443, "http://s.proxy:1"},
      {both, "http", "App.LocalHost.", 80, "http://p.proxy:2"},
      {both, "https", "a.b.localhost", 443, "http://s.proxy:1"},
      {both, "https", "localhost..", 443, "http://s.proxy:1"},
      {both, "https", "localhost.example.com", 443, "http://s.proxy:1"},
      {both, "https", "notlocalhost", 443, "http://s.proxy:1"},
      {both, "https", "128.0.0.1", 443, "http://s.proxy:1"},
      {both, "https", "::2", 443, "http://s.proxy:1"},
      // NO_PROXY
      {{.https_proxy = "s.proxy:1", .no_proxy = "example.com"}, "https", "www.example.com", 443, ""},
      {{.https_proxy = "s.proxy:1", .no_proxy = "example.com:8443"}, "https", "example.com", 443, "http://s.proxy:1"},
      {{.https_proxy = "s.proxy:1", .no_proxy = "*"}, "https", "example.com", 443, ""},
      // REQUEST_METHOD: plain http refused while an http proxy is configured...
      {{.http_proxy = "p.proxy:2", .request_method = "GET"}, "http", "example.com", 80, "error"},
      {{.http_proxy = "p.proxy:2", .no_proxy = "example.com", .request_method = "GET"},
       "http",
       "example.com",
       80,
       "error"},
      {{.http_proxy = "p.proxy:2", .no_proxy = "*", .request_method = "GET"}, "http", "example.com", 80, "error"},
      {{.http_proxy = "p.proxy:2", .request_method = "POST"}, "http", "localhost", 80, "error"},
      // ...https unaffected...
      {{.https_proxy = "s.proxy:1", .http_proxy = "p.proxy:2", .request_method = "GET"},
       "https",
       "example.com",
       443,
       "http://s.proxy:1"},
      // ...and no http proxy, or an unusable one, means nothing to refuse
      {{.https_proxy = "s.proxy:1", .request_method = "GET"}, "http", "example.com", 80, ""},
      {{.http_proxy = "ftp://p.proxy", .request_method = "GET"}, "http", "example.com", 80, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Chosen(c.environment, c.scheme, c.host, c.port), c.chosen)
        << c.scheme << "://" << c.host << ":" << c.port << " HTTPS_PROXY=" << c.environment.https_proxy
        << " HTTP_PROXY=" << c.environment.http_proxy << " NO_PROXY=" << c.environment.no_proxy
        << " REQUEST_METHOD=" << c.environment.request_method;
  }
}

TEST(ProxySettings, RefusalSaysWhy) {
  const auto result =
      ProxySettings({.http_proxy = "p.proxy:2", .request_method = "GET"}).Choose({"http", "example.com", 80});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("REQUEST_METHOD"), std::string::npos) << result.error().message();
}

TEST(ProxySettings, CredentialsReachTheCaller) {
  const auto result = ProxySettings({.https_proxy = "socks5://u%20ser:p%40ss@s.proxy"}).Choose({"https", "a.b", 443});
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().has_value());
  EXPECT_EQ(result.value()->credentials, (ProxyCredentials{"u ser", "p@ss"}));
}

// Sets or unsets variables for one test and restores them afterwards.
class EnvironmentGuard {
 public:
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const char* value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ReadProxyEnvironment, UpperCaseWinsWhenNonEmpty) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* expected;
  };
  const Case cases[] = {
      {"UPPER", "lower", "UPPER"}, {"", "lower", "lower"}, {nullptr, "lower", "lower"}, {"UPPER", nullptr, "UPPER"},
      {"UPPER", "", "UPPER"},      {"", "", ""},           {nullptr, nullptr, ""},
  };
  const std::pair<const char*, const char*> pairs[] = {
      {"HTTPS_PROXY", "https_proxy"}, {"HTTP_PROXY", "http_proxy"}, {"NO_PROXY", "no_proxy"}};
  for (const auto& c : cases) {
    EnvironmentGuard guard;
    for (const auto& [upper, lower] : pairs) {
      guard.Set(upper, c.upper);
      guard.Set(lower, c.lower);
    }
    const auto environment = ReadProxyEnvironment();
    const auto label = std::string(c.upper ? c.upper : "(unset)") + "/" + (c.lower ? c.lower : "(unset)");
    EXPECT_EQ(environment.https_proxy, c.expected) << label;
    EXPECT_EQ(environment.http_proxy, c.expected) << label;
    EXPECT_EQ(environment.no_proxy, c.expected) << label;
  }
}

TEST(ReadProxyEnvironment, KeepsVariablesApart) {
  EnvironmentGuard guard;
  guard.Set("HTTPS_PROXY", "s.proxy");
  guard.Set("https_proxy", nullptr);
  guard.Set("HTTP_PROXY", nullptr);
  guard.Set("http_proxy", "p.proxy");
  guard.Set("NO_PROXY", "example.com");
  guard.Set("no_proxy", nullptr);
  guard.Set("REQUEST_METHOD", "GET");
  const auto environment = ReadProxyEnvironment();
  EXPECT_EQ(environment.https_proxy, "s.proxy");
  EXPECT_EQ(environment.http_proxy, "p.proxy");
  EXPECT_EQ(environment.no_proxy, "example.com");
  EXPECT_EQ(environment.request_method, "GET");
}

}  // namespace
