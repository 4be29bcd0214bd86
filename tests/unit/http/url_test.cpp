#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace {

http::Url MustParse(const std::string& text) {
  auto url = http::Url::Parse(text);
  EXPECT_TRUE(url.ok()) << text;
  return std::move(url.value());
}

TEST(Url, ResolvesLocationsAgainstTheRequestAddress) {
  struct Case {
    std::string base, location, resolved;
  };
  const Case cases[] = {
      {"https://a.test/video/1?x=1", "/other", "https://a.test/other"},
      {"https://a.test/video/1", "next?y=2", "https://a.test/video/next?y=2"},
      {"https://a.test/video/1", "../up", "https://a.test/up"},
      {"https://a.test/video/1", "?only=query", "https://a.test/video/1?only=query"},
      {"https://a.test/video/1", "https://b.test:8443/x", "https://b.test:8443/x"},
      {"https://a.test/video/1", "http://127.0.0.1:8080/plain", "http://127.0.0.1:8080/plain"},
      {"https://a.test/video/1#frag", "/x", "https://a.test/x"},
      {"https://a.test/", "//c.test/p", "https://c.test/p"},
  };
  for (const auto& c : cases) {
    auto resolved = MustParse(c.base).Resolve(c.location);
    ASSERT_TRUE(resolved.ok()) << c.location;
    EXPECT_EQ(resolved.value().ForRequest(), c.resolved) << c.base << " + " << c.location;
  }
}

TEST(Url, RefusesLocationsThatDoNotParse) {
  for (const std::string bad : {"http://[::1", "https://exa mple.test/", "http://a.test:99999/"}) {
    EXPECT_FALSE(MustParse("https://a.test/").Resolve(bad).ok()) << bad;
  }
}

TEST(Url, CredentialsAreDecodedKeptOutOfRequestsAndRedacted) {
  const http::Url url = MustParse("https://us%40er:p%3Ass@a.test/p?q=1#frag");
  EXPECT_TRUE(url.has_credentials());
  EXPECT_EQ(url.user(), "us@er");
  EXPECT_EQ(url.password(), "p:ss");
  EXPECT_EQ(url.ForRequest(), "https://a.test/p?q=1");
  EXPECT_EQ(url.Redacted(), "https://us%40er:***@a.test/p?q=1#frag");
  EXPECT_EQ(MustParse("https://a.test/p").Redacted(), "https://a.test/p");
  EXPECT_FALSE(MustParse("https://a.test/p").has_credentials());
}

TEST(Url, SchemeHostAndPort) {
  const http::Url url = MustParse("HTTPS://WWW.Example.TEST/x");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.port(), 443);
  EXPECT_EQ(MustParse("http://[::1]:8080/").host(), "[::1]");
  EXPECT_EQ(MustParse("http://[::1]:8080/").port(), 8080);
  EXPECT_EQ(MustParse("ftp://files.test/x").scheme(), "ftp");
}

TEST(Referer, FullAddressWithoutCredentialsAndNoneFromHttpsToHttp) {
  struct Case {
    std::string from, to;
    std::optional<std::string> referer;
  };
  const Case cases[] = {
      {"https://a.test/v?x=1", "https://b.test/", "https://a.test/v?x=1"},
      {"https://u:p@a.test/v?x=1#f", "https://a.test/w", "https://a.test/v?x=1"},
      {"http://a.test/v", "https://a.test/w", "http://a.test/v"},
      {"http://a.test/v", "http://b.test/w", "http://a.test/v"},
      {"https://a.test/v", "http://a.test/w", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::RefererFor(MustParse(c.from), MustParse(c.to)), c.referer) << c.from << " -> " << c.to;
  }
}

}  // namespace
