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
  std::string reserved_flag = good;
  reserved_flag[3] = 0x20;
  std::string bad_header_crc = good;  // FHCRC set, with a header CRC that does not match
  bad_header_crc[3] = 0x02;
  bad_header_crc.insert(10, "\x12\x34", 2);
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
      {"reserved flag", reserved_flag, "gzip: invalid header"},
      {"header checksum", bad_header_crc, "gzip: invalid header"},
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

// A member whose one fixed-Huffman block holds `literals`, then a match of `length` (3 to 10)
// at distance code `distance_code` with no extra bits, then more literals: a fault when the code
// is 30 or 31 (no such code) or reaches back before the start.
std::string MemberWithMatch(const std::string& literals, int length, int distance_code) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  auto put = [&](unsigned value, int n) {  // deflate packs from the least significant bit up
    for (int i = 0; i < n; ++i) {
      bits |= ((value >> i) & 1U) << count;
      if (++count == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        count = 0;
      }
    }
  };
  auto code = [&](unsigned value, int n) {  // Huffman codes go most significant bit first
    for (int i = n - 1; i >= 0; --i) put((value >> i) & 1U, 1);
  };
  auto literal = [&](unsigned char c) { c < 144 ? code(0x30 + c, 8) : code(0x190 + c - 144, 9); };
  put(1, 1);  // the last block
  put(1, 2);  // fixed codes
  for (char c : literals) literal(static_cast<unsigned char>(c));
  code(length - 2, 7);  // length codes 257-264 are lengths 3-10
  code(distance_code, 5);
  for (char c : std::string("after the match")) literal(static_cast<unsigned char>(c));
  code(0, 7);  // end of block
  if (count > 0) out += static_cast<char>(bits);
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + out + std::string(8, '\0');
}

// Bytes decoded before a fault all come out, and nothing made up at it, however the input is cut
// and however little room each call has.
TEST(GzipDecoder, HandsOutExactlyWhatPrecedesAFault) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
  std::string split_header = GzipMember(text);  // a header CRC that does not match
  split_header[3] = 0x02;
  split_header.insert(10, "\x00\x00", 2);
  struct Case {
    std::string name, coded, decoded, error;
  };
  const Case cases[] = {
      {"no such distance code", MemberWithMatch(text, 10, 30), text, "gzip: corrupt data"},
      {"distance before the start", MemberWithMatch("ab", 10, 4), "ab", "gzip: corrupt data"},
      {"header CRC", split_header, "", "gzip: invalid header"},
      {"second member", GzipMember(text) + MemberWithMatch(text, 3, 31), text + text, "gzip: corrupt data"},
  };
  for (const auto& c : cases) {
    for (auto [piece, room] : {std::pair<std::size_t, std::size_t>{1, 1},
                               {5, 7},
                               {c.coded.size(), 1},
                               {c.coded.size(), 100},
                               {c.coded.size(), 65536}}) {
      http::GzipDecoder decoder;
      std::string decoded;
      std::string buffer(room, '\0');
      common::Error error;
      for (std::size_t at = 0; at < c.coded.size() && !error; at += piece) {
        std::span<const char> input(c.coded.data() + at, std::min(piece, c.coded.size() - at));
        for (;;) {
          std::span<char> out(buffer);
          error = decoder.Decode(input, out);
          decoded.append(buffer.data(), buffer.size() - out.size());
          if (error || (!out.empty() && input.empty())) break;
        }
      }
      ASSERT_TRUE(error) << c.name << ", piece " << piece << ", room " << room;
      EXPECT_EQ(error.message(), c.error) << c.name;
      EXPECT_EQ(decoded, c.decoded) << c.name << ", piece " << piece << ", room " << room;
    }
  }
}

}  // namespace
