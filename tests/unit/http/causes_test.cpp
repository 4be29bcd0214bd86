#include "platform/http/causes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

using http::Cause;
using http::CauseText;

TEST(CauseText, PutsThePartsInTheirPlaces) {
  EXPECT_EQ(CauseText<Cause::kTlsAlert>("70", "protocol_version", "read"),
            "tls: the server sent alert 70 (protocol_version) during the read");
  EXPECT_EQ(CauseText<Cause::kBadLocation>("\"http://[::1\"", "invalid IPv6 address"),
            "failed to parse Location header \"http://[::1\": invalid IPv6 address");
  EXPECT_EQ(CauseText<Cause::kSystem>("connection reset by peer"), "connection reset by peer");
  EXPECT_EQ(CauseText<Cause::kUnexpectedEof>(), "unexpected EOF");
  // A part is put in as it is, even when it looks like a part of the pattern.
  EXPECT_EQ(CauseText<Cause::kLookupTimeout>("<host>"), "lookup <host>: i/o timeout");
  EXPECT_EQ(http::FixedCause(Cause::kMalformedChunked), "malformed chunked encoding");
}

// What the manual page and the tests read from the catalogue: a pattern whose parts close, that
// no other cause has, and a sentence.
TEST(Causes, EachIsDistinctAndSaysWhen) {
  std::set<std::string_view> patterns;
  for (const http::CauseEntry& entry : http::kCauses) {
    SCOPED_TRACE(std::string(entry.pattern));
    EXPECT_TRUE(patterns.insert(entry.pattern).second) << "twice in the catalogue";
    bool in_part = false;
    for (const char c : entry.pattern) {
      if (c == '<') {
        EXPECT_FALSE(in_part) << "a part inside a part";
        in_part = true;
      } else if (c == '>') {
        EXPECT_TRUE(in_part) << "a part closed that was not opened";
        in_part = false;
      }
    }
    EXPECT_FALSE(in_part) << "a part left open";
    EXPECT_TRUE(entry.when.size() > 1 && entry.when.ends_with('.')) << entry.when;
  }
}

}  // namespace
