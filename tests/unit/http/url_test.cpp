#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace {

http::Url MustParse(const std::string& text) {
  auto url = http::Url::Parse(text);
  EXPECT_TRUE(url.ok()) << text << ": " << (url.ok() ? "" : url.error().message());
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
      {"https://a.test/", "//c.test", "https://c.test"},
      {"https://a.test/video/1#frag", "", "https://a.test/video/1"},
      {"https://a.test/v", "HTTPS://B.Test/X", "https://b.test/X"},
      {"https://a.test/v", "/a b?c d", "https://a.test/a%20b?c%20d"},
      {"https://u:p@a.test/v", "w", "https://a.test/w"},
  };
  for (const auto& c : cases) {
    auto resolved = MustParse(c.base).Resolve(c.location);
    ASSERT_TRUE(resolved.ok()) << c.location;
    EXPECT_EQ(resolved.value().ForRequest(), c.resolved) << c.base << " + " << c.location;
  }
}

// Every example of RFC 3986 section 5.4. "http:g" is read strictly, as an absolute address: it
// is an http address without a host, which cannot be requested and so does not parse.
TEST(Url, ResolvesTheReferenceExamplesOfRfc3986) {
  struct Case {
    std::string reference;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", std::nullopt},
  };
  const http::Url base = MustParse("http://a/b/c/d;p?q");
  for (const auto& c : cases) {
    const auto resolved = base.Resolve(c.reference);
    ASSERT_EQ(resolved.ok(), c.resolved.has_value()) << c.reference;
    if (c.resolved) {
      EXPECT_EQ(resolved.value().ToString(), *c.resolved) << c.reference;
    }
  }
}

TEST(Url, RefusesAddressesThatDoNotParse) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[fe80::1%25eth0]/", "invalid IPv6 address"},
      {"http://[v1.x]/", "invalid IPv6 address"},
      {"http://[127.0.0.1]/", "invalid IPv6 address"},
      {std::string("http://[::1\0:2]/", 16), "invalid IPv6 address"},  // inet_pton stops at the NUL
      {"http://[::1]x/", "invalid host"},
      {"https://exa mple.test/", "invalid host"},
      {"https://a\tb.test/", "invalid host"},
      {"https://b\xC3\xBC"
       "cher.test/",
       "invalid host"},
      {"https://b%C3%BCcher.test/", "invalid host"},
      {"https://a%00.test/", "invalid host"},
      {"https://a%2.test/", "invalid host"},
      {"https://a\\b.test/", "invalid host"},
      {"https://./", "invalid host"},
      {"http://127.1/", "invalid host"},
      {"http://0x7f000001/", "invalid host"},
      {"http://1.2.3.256/", "invalid host"},
      {"http://127.0.0.01/", "invalid host"},
      {"http://a.test:99999/", "invalid port"},
      {"http://a.test:65536/", "invalid port"},
      {"https://www.douyin.com:port/", "invalid port"},
      {"http://a.test:-1/", "invalid port"},
      {"http://a.test:+80/", "invalid port"},
      {"http://a.test: 80/", "invalid port"},
      {"http://::1/", "invalid port"},
      {"http:///x", "missing host"},
      {"https://u:p@/x", "missing host"},
      {"https://:443/", "missing host"},
      {"http:g", "missing host"},
      {"https:/a.test/", "missing host"},
      {"1http://a.test/", "invalid scheme"},
      {" https://a.test/", "invalid scheme"},
      {":x", "invalid scheme"},
  };
  const http::Url base = MustParse("https://a.test/v");
  for (const auto& c : cases) {
    const auto parsed = http::Url::Parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    const auto resolved = base.Resolve(c.text);
    ASSERT_FALSE(resolved.ok()) << c.text;
    EXPECT_EQ(resolved.error().message(), c.error) << c.text;
  }
  // Relative references are addresses only once resolved.
  for (const std::string relative : {"www.douyin.com/video", "/video", "//a.test/"}) {
    const auto parsed = http::Url::Parse(relative);
    ASSERT_FALSE(parsed.ok()) << relative;
    EXPECT_EQ(parsed.error().message(), "missing scheme") << relative;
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

  // The last "@" ends the user information, so a password may hold a bare "@" or ":".
  const http::Url bare = MustParse("https://u ser:p@s:s@a.test/");
  EXPECT_EQ(bare.user(), "u ser");
  EXPECT_EQ(bare.password(), "p@s:s");
  EXPECT_EQ(bare.host(), "a.test");
  EXPECT_EQ(bare.ToString(), "https://u%20ser:p%40s:s@a.test/");
  EXPECT_EQ(bare.Redacted(), "https://u%20ser:***@a.test/");

  const http::Url user_only = MustParse("https://user@a.test/");
  EXPECT_TRUE(user_only.has_credentials());
  EXPECT_EQ(user_only.user(), "user");
  EXPECT_EQ(user_only.password(), "");
  EXPECT_EQ(user_only.Redacted(), "https://user@a.test/");

  // A relative reference keeps the whole authority of its base, user information included.
  const auto relative = MustParse("https://u:p@a.test/v").Resolve("w");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative.value().ToString(), "https://u:p@a.test/w");
}

TEST(Url, SchemeHostAndPort) {
  const http::Url url = MustParse("HTTPS://WWW.Example.TEST/x");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.host(), "www.example.test");
  EXPECT_EQ(url.port(), 443);
  EXPECT_EQ(MustParse("http://[::1]:8080/").host(), "[::1]");
  EXPECT_EQ(MustParse("http://[::1]:8080/").port(), 8080);
  EXPECT_EQ(MustParse("http://a.test/").port(), 80);
  EXPECT_EQ(MustParse("https://www.douyin.com./").host(), "www.douyin.com.");
  EXPECT_EQ(MustParse("ftp://files.test/x").scheme(), "ftp");
}

// What the engine connects to and sends: the host for DNS and TLS, Host / :authority, and the
// request target, which must always make a valid request line.
TEST(Url, ConnectionAndRequestForms) {
  struct Case {
    std::string address, bare_host, authority, request_target;
    bool ip;
  };
  const Case cases[] = {
      {"https://www.douyin.com/video/7225813424251473163", "www.douyin.com", "www.douyin.com",
       "/video/7225813424251473163", false},
      {"https://www.douyin.com./video/1", "www.douyin.com", "www.douyin.com", "/video/1", false},
      {"HTTPS://WWW.Example.TEST", "www.example.test", "www.example.test", "/", false},
      {"https://a.test:443/x?", "a.test", "a.test", "/x?", false},
      {"https://a.test:8443?q=1#f", "a.test", "a.test:8443", "/?q=1", false},
      {"http://a.test:443/", "a.test", "a.test:443", "/", false},
      {"http://a.test:/p", "a.test", "a.test", "/p", false},
      {"http://a.test:0080/p", "a.test", "a.test", "/p", false},
      {"http://a%2Db.test/", "a-b.test", "a-b.test", "/", false},
      {"http://[::1]:8080/", "::1", "[::1]:8080", "/", true},
      {"https://[2001:DB8::1]:443/", "2001:db8::1", "[2001:db8::1]", "/", true},
      {"https://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]", "/", true},
      {"http://127.0.0.1:8080/x", "127.0.0.1", "127.0.0.1:8080", "/x", true},
      {"http://127.0.0.1./x", "127.0.0.1", "127.0.0.1", "/x", true},
      {"http://1.2.3.4.test/", "1.2.3.4.test", "1.2.3.4.test", "/", false},
      // Bytes that may not stand in a request line are escaped; escapes already there stay.
      {"https://a.test/a b/\"<>\\^`{|}\xC3\xA9?q=a b&r=\x01", "a.test", "a.test",
       "/a%20b/%22%3C%3E%5C%5E%60%7B%7C%7D%C3%A9?q=a%20b&r=%01", false},
      {"https://a.test/x%41%2f%zz/100%?%", "a.test", "a.test", "/x%41%2f%25zz/100%25?%25", false},
      {"https://a.test/x\x7f?y\t", "a.test", "a.test", "/x%7F?y%09", false},
      {"https://a.test/[x]:@!$&'()*+,;=~?[y]/?", "a.test", "a.test", "/[x]:@!$&'()*+,;=~?[y]/?", false},
      {"https://a.test/a/./b/../c/.", "a.test", "a.test", "/a/c/", false},
      {"https://a.test/a/%2e%2E/c", "a.test", "a.test", "/a/%2e%2E/c", false},
  };
  for (const auto& c : cases) {
    const http::Url url = MustParse(c.address);
    EXPECT_EQ(url.bare_host(), c.bare_host) << c.address;
    EXPECT_EQ(url.authority(), c.authority) << c.address;
    EXPECT_EQ(url.request_target(), c.request_target) << c.address;
    EXPECT_EQ(url.is_ip_literal(), c.ip) << c.address;
  }
}

// Any scheme parses, so that the client can refuse it by name; each renders as written, and
// what is rendered parses back to the same address.
TEST(Url, RendersEveryFormAndReadsItBack) {
  struct Case {
    std::string address, whole, requested, redacted;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "file:///etc/passwd", "file:///etc/passwd", "file:///etc/passwd"},
      {"data:text/plain,video", "data:text/plain,video", "data:text/plain,video", "data:text/plain,video"},
      {"mailto:a@b.test", "mailto:a@b.test", "mailto:a@b.test", "mailto:a@b.test"},
      {"dict://127.0.0.1:2628/d:video", "dict://127.0.0.1:2628/d:video", "dict://127.0.0.1:2628/d:video",
       "dict://127.0.0.1:2628/d:video"},
      {"ftp://user:s3cret@127.0.0.1:2121/video.mp4", "ftp://user:s3cret@127.0.0.1:2121/video.mp4",
       "ftp://127.0.0.1:2121/video.mp4", "ftp://user:***@127.0.0.1:2121/video.mp4"},
      {"https://a.test", "https://a.test", "https://a.test", "https://a.test"},
      {"https://a.test:/p#a#b c", "https://a.test/p#a%23b%20c", "https://a.test/p", "https://a.test/p#a%23b%20c"},
      {"https://u:@a.test:0443/?#", "https://u:@a.test:443/?#", "https://a.test:443/?", "https://u:***@a.test:443/?#"},
      // A path that starts with "//" and has no authority before it keeps a "/." that stops it
      // from reading back as one.
      {"x:/.//y", "x:/.//y", "x:/.//y", "x:/.//y"},
  };
  for (const auto& c : cases) {
    const http::Url url = MustParse(c.address);
    EXPECT_EQ(url.ToString(), c.whole) << c.address;
    EXPECT_EQ(url.ForRequest(), c.requested) << c.address;
    EXPECT_EQ(url.Redacted(), c.redacted) << c.address;
    EXPECT_EQ(MustParse(url.ToString()).ToString(), c.whole) << c.address;
  }
  EXPECT_EQ(MustParse("file:///etc/passwd").port(), 0);
  EXPECT_EQ(MustParse("x:/a/b").Resolve("..//y").value().ToString(), "x:/.//y");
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

namespace {

TEST(MaskPassword, MasksOnlyThePasswordOfAnAuthorityAndKeepsTheRestAsWritten) {
  struct Case {
    std::string address, shown;
  };
  const Case cases[] = {
      {"https://user:secret@other.test/hop/10", "https://user:***@other.test/hop/10"},
      {"HTTPS://u:p%40ss@a.test:8443/x?y#z", "HTTPS://u:***@a.test:8443/x?y#z"},
      {"//u:p@a.test/x", "//u:***@a.test/x"},              // scheme-relative
      {"https://u:p@q@a.test/", "https://u:***@a.test/"},  // the last "@" ends the user information
      {"https://user@a.test/", "https://user@a.test/"},    // no password
      {"https://a.test/p?x=u:p@b", "https://a.test/p?x=u:p@b"},
      {"hop/10?x=a:b@c", "hop/10?x=a:b@c"},  // relative: no authority
      {"a/b//u:p@c", "a/b//u:p@c"},          // "//" inside a path
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::MaskPassword(c.address), c.shown) << c.address;
}

}  // namespace
