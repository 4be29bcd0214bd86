#include "platform/http/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gzip_member.h"

namespace {

using test_support::GzipMember;

// Feeds `coded` in pieces of `piece` bytes, draining into an output of `room` bytes at a time.
common::Result<std::string> DecodeAll(const std::string& coded, std::size_t piece, std::size_t room) {
  http::GzipDecoder decoder;
  std::string decoded;
  std::string buffer(room, '\0');
  for (std::size_t at = 0; at < coded.size(); at += piece) {
    std::span<const char> input(coded.data() + at, std::min(piece, coded.size() - at));
    do {
      std::span<char> out(buffer);
      if (auto error = decoder.Decode(input, out)) return error;
      decoded.append(buffer.data(), buffer.size() - out.size());
      if (!out.empty() && input.empty()) break;
    } while (true);
  }
  if (auto error = decoder.Finish()) return error;
  return decoded;
}

TEST(GzipDecoder, DecodesMembersWhateverThePieceSizes) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  const std::string coded = GzipMember(big) + GzipMember("") + GzipMember("tail");
  for (auto [piece, room] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 3}, {4096, 65536}, {coded.size(), 100}}) {
    auto decoded = DecodeAll(coded, piece, room);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), big + "tail") << "piece " << piece << " room " << room;
  }
}

TEST(GzipDecoder, EmptyStreamIsAnEmptyBody) {
  auto decoded = DecodeAll("", 1, 1);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), "");
}

TEST(GzipDecoder, ReportsBrokenStreams) {
  const std::string good = GzipMember("some text that compresses, some text that compresses");
  std::string bad_checksum = good;
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;  // inside the CRC of the trailer
  std::string bad_length = good;
  bad_length.back() ^= 0x01;  // the length of the trailer
  std::string bad_method = good;
  bad_method[2] = 9;  // 8 is deflate, the only method
  const std::string header = good.substr(0, 10);
  struct Case {
    std::string name, coded, error;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"header only", good.substr(0, 5), "unexpected EOF"},
      {"not gzip", "plain text, not gzip", "gzip: invalid header"},
      {"garbage after a member", good + "xyz", "gzip: invalid header"},
      {"unknown method", bad_method, "gzip: invalid header"},
      {"checksum", bad_checksum, "gzip: invalid checksum"},
      {"length", bad_length, "gzip: invalid checksum"},
      {"reserved block type", header + "\x07" + std::string(16, '\0'), "gzip: corrupt data"},
      {"stored block lengths that disagree", header + std::string("\x01\x05\x00\x05\x00", 5) + std::string(16, 'x'),
       "gzip: corrupt data"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeAll(c.coded, 16, 64);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
  }
}

}  // namespace
