#include "platform/http/headers.h"

#include <gtest/gtest.h>

namespace {

http::HeaderCollector FeedAll(std::initializer_list<std::string_view> lines) {
  http::HeaderCollector collector;
  for (auto line : lines) collector.Feed(line);
  return collector;
}

TEST(HeaderCollector, DecodesTheFinalAnswerAfterInterimOnes) {
  const auto c = FeedAll({"HTTP/1.1 100 Continue\r\n", "\r\n",
                          "HTTP/1.1 103 Early Hints\r\n", "Link: </a.css>\r\n", "\r\n",
                          "HTTP/1.1 404 Not Found\r\n", "Content-Type:  text/plain \r\n",
                          "X-Folded: one\r\n", "\t two\r\n", "Set-Cookie: a=1\r\n", "\r\n",
                          "Trailer-Field: ignored\r\n"});
  EXPECT_TRUE(c.complete());
  EXPECT_EQ(c.status(), 404);
  ASSERT_EQ(c.headers().size(), 3u);
  EXPECT_EQ(c.headers()[0].name, "Content-Type");
  EXPECT_EQ(c.headers()[0].value, "text/plain");
  EXPECT_EQ(c.headers()[1].value, "one two");
  EXPECT_EQ(http::FindHeader(c.headers(), "set-cookie"), "a=1");
  EXPECT_EQ(http::FindHeader(c.headers(), "Link"), std::nullopt);
  EXPECT_EQ(http::FindHeader(c.headers(), "Trailer-Field"), std::nullopt);
}

TEST(HeaderCollector, IncompleteUntilTheFinalBlankLine) {
  http::HeaderCollector c;
  EXPECT_FALSE(c.Feed("HTTP/2 200 \r\n"));
  EXPECT_FALSE(c.Feed("content-encoding: gzip\r\n"));
  EXPECT_FALSE(c.Feed("not a field\r\n"));
  EXPECT_FALSE(c.complete());
  EXPECT_TRUE(c.Feed("\r\n"));
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(http::FindHeader(c.headers(), "Content-Encoding"), "gzip");
  EXPECT_EQ(c.headers().size(), 1u);
}

}  // namespace
