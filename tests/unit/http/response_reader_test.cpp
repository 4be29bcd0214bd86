/*
 * Feeds raw HTTP/1.x answers to ResponseReader and checks the parsed head, body framing,
 * connection reuse, leftover bytes and error texts. Table rows go through FeedWhole for a
 * one-piece outcome, which is checked against the row; ExpectSameForEveryCut then replays the
 * bytes in other splits and demands that outcome again, so a result can't depend on where reads
 * happen to end. Two tests call a ResponseReader directly instead, reading the head before they
 * ask about payload or end of stream. HeadOfSize builds heads of an exact length for the byte
 * limit, and the last test covers the quoting of received text.
 */
#include "platform/http/response_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/response_feed.h"

namespace {

using http::BodyFraming;
using http::ResponseReader;
using test_support::AnswerOutcome;
using test_support::Describe;
using test_support::FeedAnswer;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Takes the literal's length from the compiler, so NUL bytes inside it survive. Building a string
// from a plain const char* would stop at the first NUL.
std::string operator""_b(const char* text, std::size_t size) { return std::string(text, size); }

// Gives the baseline outcome: the whole input arrives as a single piece, and the replays in
// smaller pieces are compared with it.
AnswerOutcome FeedWhole(std::string_view bytes, bool tunnel_reply) {
  const std::string_view pieces[] = {bytes};
  return FeedAnswer(pieces, tunnel_reply);
}

// The same bytes read in one piece, in two pieces cut at each offset (or at a sample of offsets
// for long inputs), and one byte at a time, all give `whole`.
void ExpectSameForEveryCut(std::string_view bytes, bool tunnel_reply, const AnswerOutcome& whole) {
  std::vector<std::size_t> offsets;
  // Up to 4096 bytes, each offset is tried. Beyond that the stride keeps the number of replays
  // near 62 whatever the length: 5000 / 61 gives 81, so the cuts fall at 0, 81, 162 and so on up
  // to 4941. The size test also keeps the stride from becoming 0 on short input, which would loop
  // forever.
  const std::size_t stride = bytes.size() <= 4096 ? 1 : bytes.size() / 61;
  for (std::size_t at = 0; at <= bytes.size(); at += stride) offsets.push_back(at);
  // A sampled stride can miss the end of the input, so the last eight offsets are added
  // explicitly. For short input they repeat offsets already listed, which costs time but changes
  // nothing. The second condition keeps the subtraction from wrapping when the input has fewer
  // than seven bytes.
  for (std::size_t back = 0; back < 8 && back <= bytes.size(); ++back) {
    offsets.push_back(bytes.size() - back);
  }
  for (std::size_t at : offsets) {
    const std::size_t cut[] = {at};
    const AnswerOutcome split = FeedAnswer(test_support::CutAt(bytes, cut), tunnel_reply);
    // A failed ASSERT leaves only this helper, not the calling test, so one bad cut is reported
    // once and the caller goes on to its next row.
    ASSERT_EQ(split, whole) << "cut at " << at << "\n" << Describe(split) << "\n" << Describe(whole);
  }
  const AnswerOutcome bytewise = FeedAnswer(test_support::BytePieces(bytes), tunnel_reply);
  ASSERT_EQ(bytewise, whole) << "one byte at a time\n" << Describe(bytewise) << "\n" << Describe(whole);
}

// An answer that must be read to its end without an error. Rows are filled by position, so a row
// that sets tunnel has to spell out rest as well, even when it is empty.
struct Good {
  const char* name;
  std::string input;
  int status;
  Fields headers;
  BodyFraming framing;
  std::string body;
  bool keep_alive;
  std::string rest = "";
  bool tunnel = false;
};

TEST(ResponseReader, ReadsEachFraming) {
  // Several rows fix a rule by contrast. Bodyless 204 and 304 answers pass with a coding or length
  // that would be rejected elsewhere, because their framing fields are not consulted. At most four
  // empty lines may precede a status line, counted anew after each interim answer: the row with
  // one, four and one passes with six in all. The longest size line is 2 + 4092 + 2 = 4096 bytes
  // including its CRLF. After a 2xx tunnel head, even an empty line already belongs to the tunnel
  // and stays in rest.
  const Good cases[] = {
      {"length, bytes after it left alone",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT",
       200,
       {{"Content-Length", "5"}},
       BodyFraming::kLength,
       "hello",
       true,
       "NEXT"},
      {"length 0",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       200,
       {{"Content-Length", "0"}},
       BodyFraming::kLength,
       "",
       true},
      {"equal lengths in several fields and lists",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3 , 3\r\n\r\nabc",
       200,
       {{"Content-Length", "3"}, {"content-length", "3 , 3"}},
       BodyFraming::kLength,
       "abc",
       true},
      {"chunked, extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\nA ; x=\"y\" ;z\r\n0123456789\r\n0;last\r\n"
       "Expires: never\r\nX-Folded: a\r\n b\r\n\r\nNEXT",
       200,
       {{"Transfer-Encoding", "chunked"}},
       BodyFraming::kChunked,
       "hello0123456789",
       true,
       "NEXT"},
      {"chunked with bare LF, mixed case and an empty list element",
       "HTTP/1.1 200 OK\ntransfer-encoding: , Chunked\n\nf\n0123456789abcde\n00\n\n",
       200,
       {{"transfer-encoding", ", Chunked"}},
       BodyFraming::kChunked,
       "0123456789abcde",
       true},
      {"chunked, upper-case hex and blanks before the line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A \t\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
       200,
       {{"Transfer-Encoding", "chunked"}},
       BodyFraming::kChunked,
       std::string(26, 'z'),
       true},
      {"chunk-size line of exactly 4 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(4092, 'e') + "\r\nx\r\n0\r\n\r\n",
       200,
       {{"Transfer-Encoding", "chunked"}},
       BodyFraming::kChunked,
       "x",
       true},
      {"chunked wins over a length, and the connection is not reused",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       200,
       {{"Content-Length", "100"}, {"Transfer-Encoding", "chunked"}},
       BodyFraming::kChunked,
       "ok",
       false},
      {"until close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it\r\n\r\nHTTP/1.1 200",
       200,
       {{"Content-Type", "text/plain"}},
       BodyFraming::kUntilClose,
       "all of it\r\n\r\nHTTP/1.1 200",
       false},
      {"HTTP/1.0 is never reused",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
       200,
       {{"Content-Length", "2"}, {"Connection", "keep-alive"}},
       BodyFraming::kLength,
       "ok",
       false},
      {"close among Connection tokens",
       "HTTP/1.1 200 OK\r\nConnection: x\r\nConnection: keep-alive, ClOsE\r\n"
       "Content-Length: 2\r\n\r\nok",
       200,
       {{"Connection", "x"}, {"Connection", "keep-alive, ClOsE"}, {"Content-Length", "2"}},
       BodyFraming::kLength,
       "ok",
       false},
      {"204 has no body whatever its fields say",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello",
       204,
       {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}},
       BodyFraming::kNone,
       "",
       true,
       "hello"},
      {"304 has no body",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: x\r\n\r\n",
       304,
       {{"Content-Length", "x"}},
       BodyFraming::kNone,
       "",
       true},
      {"interim 100 and 103 answers are dropped with their fields",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n"
       "Content-Length: 9\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       404,
       {{"Content-Length", "2"}},
       BodyFraming::kLength,
       "no",
       true},
      {"empty lines before the status line, CRLF and bare LF, up to the bound",
       "\r\n\n\r\n\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200,
       {{"Content-Length", "2"}},
       BodyFraming::kLength,
       "ok",
       true},
      {"empty lines after an interim answer, the bound counted afresh",
       "\r\nHTTP/1.1 100 Continue\r\n\r\n\r\n\r\n\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       204,
       {},
       BodyFraming::kNone,
       "",
       true},
      {"folded lines join with one space; names as sent, values trimmed",
       "HTTP/1.1 200 OK\r\nX-Folded: one\r\n two \r\n\t three\r\nx-EMPTY:\r\n"
       "Spaced:\t  a  b \t\r\nObs: caf\xc3\xa9 \xff\x01\r\nContent-Length: 0\r\n\r\n",
       200,
       {{"X-Folded", "one two three"},
        {"x-EMPTY", ""},
        {"Spaced", "a  b"},
        {"Obs", "caf\xc3\xa9 \xff\x01"},
        {"Content-Length", "0"}},
       BodyFraming::kLength,
       "",
       true},
      {"no reason text; a status in the high hundreds",
       "HTTP/1.1 999\r\nContent-Length: 1\r\n\r\nx",
       999,
       {{"Content-Length", "1"}},
       BodyFraming::kLength,
       "x",
       true},
      {"tunnel: a 2xx head is all, the rest belongs to the tunnel",
       "HTTP/1.1 200 Connection established\r\nContent-Length: 10\r\n"
       "Transfer-Encoding: chunked\r\n\r\n\x16\x03\x01\x02\x00"_b,
       200,
       {{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}},
       BodyFraming::kNone,
       "",
       true,
       "\x16\x03\x01\x02\x00"_b,
       true},
      {"tunnel: an empty line before the proxy's answer",
       "\r\nHTTP/1.1 200 Connection established\r\n\r\n\r\nTLS"_b,
       200,
       {},
       BodyFraming::kNone,
       "",
       true,
       "\r\nTLS",
       true},
      {"tunnel: a refusal has its body",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny",
       407,
       {{"Content-Length", "4"}},
       BodyFraming::kLength,
       "deny",
       true,
       "",
       true},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-piece outcome is checked field by field here, so the later comparison of cuts rests
    // on a result known to match the row.
    const AnswerOutcome got = FeedWhole(c.input, c.tunnel);
    EXPECT_TRUE(got.error.empty() && got.broken.empty()) << Describe(got);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.framing, c.framing);
    EXPECT_EQ(got.body, c.body);
    EXPECT_TRUE(got.body_done);
    EXPECT_EQ(got.keep_alive, c.keep_alive);
    EXPECT_EQ(got.rest, c.rest);
    // An upper bound and not an equality, because chunk-size lines and the line ends after chunk
    // data are input too but belong to neither body nor rest.
    EXPECT_LE(got.head_bytes + got.body.size() + got.rest.size(), c.input.size());
    ExpectSameForEveryCut(c.input, c.tunnel, got);
  }
}

// Uses the largest length that fits 64 bits, 2^64 - 1, to show that it is accepted and counted
// down without overflow.
TEST(ResponseReader, KeepsTheFinalStatusLineAndDeclaredLength) {
  ResponseReader reader;
  std::string_view input =
      "HTTP/1.1 103 Early\r\n\r\nHTTP/1.1 200 Fine, thanks \r\n"
      "Content-Length: 18446744073709551615\r\n\r\nbody";
  // ReadHead moves the view past what it has consumed. One call skips the interim 103 head, reads
  // the final one and stops at the first body byte, so input must be exactly the body afterwards.
  const common::Result<bool> done = reader.ReadHead(input);
  ASSERT_TRUE(done.ok() && done.value());
  EXPECT_EQ(input, "body");
  // The line is kept as received, with the blank before its CRLF, unlike field values, which are
  // trimmed.
  EXPECT_EQ(reader.head().status_line, "HTTP/1.1 200 Fine, thanks ");
  EXPECT_EQ(reader.content_length(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reader.PayloadWanted(), std::numeric_limits<std::uint64_t>::max());
  // The reader doesn't see the body bytes itself; the caller reports how many it took, and the
  // amount still wanted falls by that count.
  reader.TookPayload(4);
  EXPECT_EQ(reader.PayloadWanted(), std::numeric_limits<std::uint64_t>::max() - 4);
  // With payload still owed, the end of the stream is an error and not a normal finish.
  EXPECT_EQ(reader.AtEndOfStream().message(), "unexpected EOF");
}

TEST(ResponseReader, UntilCloseEndsWithTheStream) {
  ResponseReader reader;
  std::string_view input = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_TRUE(reader.ReadHead(input).value());
  EXPECT_EQ(reader.content_length(), std::nullopt);
  // No length is declared, so the maximum value stands for no limit on the payload.
  EXPECT_EQ(reader.PayloadWanted(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(reader.body_done());
  // The order matters here: the end of the stream is what completes such a body. The call returns
  // no error and switches body_done from false to true, after which no more payload is wanted.
  EXPECT_FALSE(reader.AtEndOfStream());
  EXPECT_TRUE(reader.body_done());
  EXPECT_EQ(reader.PayloadWanted(), 0u);
}

// An answer that must fail with exactly this error text.
struct Bad {
  const char* name;
  std::string input;
  std::string error;
  bool tunnel = false;
};

// Runs each row in one piece and then in all the tested splits, so an error has to come out the
// same whether the offending bytes arrive together or apart. The broken field must stay empty even
// though the answer itself fails.
void ExpectFailures(const std::vector<Bad>& cases) {
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    const AnswerOutcome got = FeedWhole(c.input, c.tunnel);
    EXPECT_EQ(got.error, c.error) << Describe(got);
    EXPECT_TRUE(got.broken.empty()) << got.broken;
    ExpectSameForEveryCut(c.input, c.tunnel, got);
  }
}

// A single CR directly before the LF is part of the line end and any other CR is content. CR CR LF
// therefore reads as a line holding one CR, which is malformed and doesn't pass for an empty line.
TEST(ResponseReader, RejectsMalformedHeads) {
  // Rows that start with this valid status line must fail in their field lines.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string too_many_empty = "too many empty lines before the HTTP status line";
  // The raw string literals keep their backslashes, so \x00, \r and \t in the expected messages
  // are visible escapes and not control bytes. Five empty lines fail where the accepting table
  // passes four. In the long line, "HTTP/1.1 200" takes 12 bytes, so 52 of the 100 x fill the
  // quote up to its 64 bytes. The fold after the 100 answer fails although that answer had a
  // field, because interim fields are dropped and leave nothing to continue.
  ExpectFailures({
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", R"(malformed HTTP status line "HTTP/1.1  200 OK")"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", R"(malformed HTTP status line "http/1.1 200 OK")"},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", R"(malformed HTTP status line "HTTP/2 200")"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", R"(malformed HTTP status line "HTTP/1.2 200 OK")"},
      {"garbage", "garbage\r\n\r\n", R"(malformed HTTP status line "garbage")"},
      {"no protocol", "200 OK\r\n\r\n", R"(malformed HTTP status line "200 OK")"},
      {"status below 100", "HTTP/1.1 099 X\r\n\r\n", R"(malformed HTTP status line "HTTP/1.1 099 X")"},
      {"two digits", "HTTP/1.1 20 X\r\n\r\n", R"(malformed HTTP status line "HTTP/1.1 20 X")"},
      {"four digits", "HTTP/1.1 2000\r\n\r\n", R"(malformed HTTP status line "HTTP/1.1 2000")"},
      {"no space before the reason", "HTTP/1.1 200OK\r\n\r\n", R"(malformed HTTP status line "HTTP/1.1 200OK")"},
      {"five empty lines first", "\r\n\n\r\n\r\n\nHTTP/1.1 200 OK\r\n\r\n", too_many_empty},
      {"five empty lines after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n\n\n\n\n\nHTTP/1.1 200 OK\r\n\r\n",
       too_many_empty},
      {"endless empty lines", std::string(2000, '\n'), too_many_empty},
      {"a line of blanks is not empty", " \r\nHTTP/1.1 200 OK\r\n\r\n", R"(malformed HTTP status line " ")"},
      {"CR CR LF is not an empty line", "\r\r\nHTTP/1.1 200 OK\r\n\r\n", R"(malformed HTTP status line "\r")"},
      {"CR inside the status line", "HTTP/1.1 200 O\rK\r\n\r\n", R"(malformed HTTP status line "HTTP/1.1 200 O\rK")"},
      {"long line cut in the message", "HTTP/1.1 200" + std::string(100, 'x') + "\r\n\r\n",
       R"(malformed HTTP status line "HTTP/1.1 200)" + std::string(52, 'x') + "\"..."},
      {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "unexpected 101 Switching Protocols"},
      {"101 after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 X\r\n\r\n",
       "unexpected 101 Switching Protocols"},
      {"space before the colon", ok + "Name : v\r\n\r\n", R"(malformed header line "Name : v")"},
      {"space inside the name", ok + "Na me: v\r\n\r\n", R"(malformed header line "Na me: v")"},
      {"empty name", ok + ": v\r\n\r\n", R"(malformed header line ": v")"},
      {"no colon", ok + "NoColon\r\n\r\n", R"(malformed header line "NoColon")"},
      {"non-token name", ok + "X(y): v\r\n\r\n", R"(malformed header line "X(y): v")"},
      {"NUL in a value", ok + "X: a\0b\r\n\r\n"_b, R"(malformed header line "X: a\x00b")"},
      {"CR inside a field line", ok + "X: a\rb\r\n\r\n", R"(malformed header line "X: a\rb")"},
      {"CR before the blank line's LF, twice", ok + "X: a\r\n\r\r\n", R"(malformed header line "\r")"},
      {"folding with no field before it", ok + " folded\r\n\r\n", R"(malformed header line " folded")"},
      {"folding after an interim answer's fields still needs a field",
       "HTTP/1.1 100 Continue\r\nA: b\r\n\r\n" + ok + "\tfolded\r\n\r\n", R"(malformed header line "\tfolded")"},
      {"NUL in a folded line", ok + "X: a\r\n b\0\r\n\r\n"_b, R"(malformed header line " b\x00")"},
  });
}

TEST(ResponseReader, RejectsBadFraming) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Values of repeated fields are joined with a comma and a blank before they are judged, so gzip
  // and chunked in two fields give the same message as one list. Only a single chunked without
  // parameters is supported. Lengths may repeat if they are equal, but 5 and 6 conflict. The value
  // 18446744073709551616 is 2^64, one more than the largest accepted. The 407 row shows that a
  // refused tunnel is framed like an ordinary answer, while a 2xx reply ignores the same fields.
  ExpectFailures({
      {"gzip", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", R"(unsupported Transfer-Encoding "gzip, chunked")"},
      {"codings over two fields", ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       R"(unsupported Transfer-Encoding "gzip, chunked")"},
      {"chunked twice", ok + "Transfer-Encoding: chunked, chunked\r\n\r\n",
       R"(unsupported Transfer-Encoding "chunked, chunked")"},
      {"empty coding", ok + "Transfer-Encoding:\r\n\r\n", R"(unsupported Transfer-Encoding "")"},
      {"coding with parameters", ok + "Transfer-Encoding: chunked;q=1\r\n\r\n",
       R"(unsupported Transfer-Encoding "chunked;q=1")"},
      {"different lengths in a list", ok + "Content-Length: 5, 6\r\n\r\nhello", "conflicting Content-Length values"},
      {"different lengths in two fields", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "conflicting Content-Length values"},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", R"(invalid Content-Length "-1")"},
      {"plus sign", ok + "Content-Length: +5\r\n\r\n", R"(invalid Content-Length "+5")"},
      {"not a number", ok + "Content-Length: 5, abc\r\n\r\n", R"(invalid Content-Length "5, abc")"},
      {"beyond 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\n",
       R"(invalid Content-Length "18446744073709551616")"},
      {"empty length", ok + "Content-Length:  \r\n\r\n", R"(invalid Content-Length "")"},
      {"bad length in a tunnel refusal", "HTTP/1.1 407 No\r\nContent-Length: x\r\n\r\n",
       R"(invalid Content-Length "x")", true},
  });
}

TEST(ResponseReader, RejectsMalformedChunks) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string malformed = "malformed chunked encoding";
  // The size is limited both in digits and in value: 17 hex digits fail even when they amount to
  // 1, and 2^63 fails with 16. The overlong size line has 2 + 4094 + 2 = 4098 bytes with its CRLF,
  // against 4096 in the row that passes. Chunk data must be followed at once by LF or CRLF, which
  // is how a chunk longer than its stated size is noticed. Trailers obey the same rules as header
  // fields and report the same error.
  ExpectFailures({
      {"no hex digit", head + "x\r\n", malformed},
      {"empty size line", head + "\r\n", malformed},
      {"extension without a semicolon", head + "5 x\r\nhello\r\n0\r\n\r\n", malformed},
      {"sign", head + "+5\r\nhello\r\n0\r\n\r\n", malformed},
      {"17 hex digits", head + "00000000000000001\r\nx\r\n0\r\n\r\n", malformed},
      {"2^63", head + "8000000000000000\r\n", malformed},
      {"CR inside the size line", head + "5\r;x\r\nhello\r\n0\r\n\r\n", malformed},
      {"two CRs before the size line's LF", head + "5\r\r\nhello\r\n0\r\n\r\n", malformed},
      {"size line over 4 KiB", head + "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", malformed},
      {"data longer than its size", head + "5\r\nhelloX\r\n0\r\n\r\n", malformed},
      {"CR then something else after the data", head + "5\r\nhello\rX\n0\r\n\r\n", malformed},
      {"two CRs after the data", head + "5\r\nhello\r\r\n0\r\n\r\n", malformed},
      {"malformed trailer", head + "0\r\nbad trailer\r\n\r\n", R"(malformed header line "bad trailer")"},
      {"NUL in a trailer", head + "0\r\nX: \0\r\n\r\n"_b, R"(malformed header line "X: \x00")"},
  });
}

TEST(ResponseReader, UnfinishedAnswersEndInUnexpectedEof) {
  const std::string eof = "unexpected EOF";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each input is correct as far as it goes, so the failure can come only from the end of the
  // stream. The last size is 2^63 - 1, one below the smallest value rejected as malformed; getting
  // an EOF error there shows that the size itself was accepted.
  ExpectFailures({
      {"nothing at all", "", eof},
      {"inside the status line", "HTTP/1.1 20", eof},
      {"inside the fields", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", eof},
      {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", eof},
      {"only empty lines", "\r\n\n", eof},
      {"empty lines after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n\r\n", eof},
      {"short of the length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", eof},
      {"inside a size line", chunked + "5", eof},
      {"inside chunk data", chunked + "5\r\nhel", eof},
      {"between CR and LF after the data", chunked + "5\r\nhello\r", eof},
      {"before the last chunk", chunked + "5\r\nhello\r\n", eof},
      {"inside the trailers", chunked + "0\r\nX: y\r\n", eof},
      {"a 7fffffffffffffff chunk", chunked + "7fffffffffffffff\r\nabc", eof},
  });
}

// A head of exactly `size` bytes: the status line, filler fields, the blank line.
std::string HeadOfSize(std::size_t size, std::string_view status_line = "HTTP/1.1 200 OK\r\n",
                       std::string_view last_field = "Content-Length: 2\r\n") {
  // The requested size must cover the two fixed lines and the blank line, plus either nothing or
  // at least 6 bytes of filler. With less, the head comes out longer than asked, or line - 5 below
  // wraps around to a huge count.
  std::string head(status_line);
  head += last_field;
  const std::size_t end = size - 2;  // the blank line
  while (head.size() < end) {
    const std::size_t room = end - head.size();
    // Each filler line "F: " + value + "\r\n" is at least 6 bytes and at most 4000.
    std::size_t line = std::min<std::size_t>(room, 4000);
    // A remainder of 1 to 5 bytes is too short for another filler line, so this line gives up 6
    // bytes to it. With a room of 4003, the line shrinks from 4000 to 3994 and leaves 9 for the
    // next pass.
    if (room - line != 0 && room - line < 6) line -= 6;
    // The name, colon, blank and CRLF take 5 bytes, and the value fills the rest of the line.
    head += "F: " + std::string(line - 5, 'v') + "\r\n";
  }
  head += "\r\n";
  return head;
}

TEST(ResponseReader, LimitsTheHeadBytes) {
  const std::size_t max = http::kMaxResponseHeadBytes;
  const std::string too_large = "server response headers too large";
  // Both helper heads are 1000 bytes long, which keeps the sums below easy to follow.
  const std::string interim = HeadOfSize(1000, "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n");
  const std::string chunked_head = HeadOfSize(1000, "HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n");
  // Trailers whose lines and blank line bring all head bytes to `total`.
  const auto trailers = [&](std::size_t total) {
    // Borrows the filler lines of HeadOfSize. The default status line is 17 bytes with its CRLF;
    // it is added to the size here and cut off again below, which leaves exactly total minus the
    // 1000 bytes of chunked_head.
    std::string t = HeadOfSize(total - chunked_head.size() + 17, "HTTP/1.1 200 OK\r\n", "");
    return t.substr(17);
  };
  // The limit rows differ by single bytes, so the sizes made by the helper are verified before
  // anything relies on them.
  ASSERT_EQ(HeadOfSize(max).size(), max);
  ASSERT_EQ(interim.size(), 1000u);

  // The body doesn't count towards the limit: the input is max + 2 bytes long, yet head_bytes is
  // exactly max.
  const AnswerOutcome at_limit = FeedWhole(HeadOfSize(max) + "ok", false);
  EXPECT_TRUE(at_limit.error.empty()) << Describe(at_limit);
  EXPECT_EQ(at_limit.body, "ok");
  EXPECT_EQ(at_limit.head_bytes, max);
  ExpectSameForEveryCut(HeadOfSize(max) + "ok", false, at_limit);

  // Skipped empty lines do count: 3 bytes of them and a head of max - 3 reach the limit exactly.
  const std::string empty_lines_at_limit = "\r\n\n" + HeadOfSize(max - 3) + "ok";
  const AnswerOutcome empty_at_limit = FeedWhole(empty_lines_at_limit, false);
  EXPECT_TRUE(empty_at_limit.error.empty()) << Describe(empty_at_limit);
  EXPECT_EQ(empty_at_limit.head_bytes, max);

  // A dropped interim head still uses up its share, so 1000 bytes of it leave max - 1000 for the
  // final head.
  const std::string with_interim = interim + HeadOfSize(max - 1000) + "ok";
  const AnswerOutcome interim_at_limit = FeedWhole(with_interim, false);
  EXPECT_TRUE(interim_at_limit.error.empty()) << Describe(interim_at_limit);
  EXPECT_EQ(interim_at_limit.body, "ok");

  // The head and trailers together come to max. The 10 bytes of chunk framing and data between
  // them are not counted, or this input would fail.
  const std::string chunked_at_limit = chunked_head + "2\r\nok\r\n0\r\n" + trailers(max) + "NEXT";
  const AnswerOutcome trailers_at_limit = FeedWhole(chunked_at_limit, false);
  EXPECT_TRUE(trailers_at_limit.error.empty()) << Describe(trailers_at_limit);
  EXPECT_EQ(trailers_at_limit.body, "ok");
  EXPECT_EQ(trailers_at_limit.rest, "NEXT");

  // The sums come to max + 1 in the first four rows: for instance 1000 + (max - 999) with an
  // interim head, and 1000 + 3 + (max - 1002) with empty lines as well. The last row has no line
  // end after its long value and must still fail with the size error, so the limit applies while a
  // line is incomplete and not just once it has been read.
  ExpectFailures({
      {"one byte over", HeadOfSize(max + 1) + "ok", too_large},
      {"interim head counted", interim + HeadOfSize(max - 999) + "ok", too_large},
      {"empty lines counted", interim + "\r\n\n" + HeadOfSize(max - 1002) + "ok", too_large},
      {"trailers counted", chunked_head + "2\r\nok\r\n0\r\n" + trailers(max + 1), too_large},
      {"one endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(max, 'v'), too_large},
  });
}

// Counts copies, not characters: 64 copies of an escaped quote are 128 characters long.
std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(QuoteReceived, CutsLongTextAtACharacterBoundary) {
  // Leaves 2 bytes before the cut at 64, so the character placed after it decides whether it fits.
  const std::string a62 = Repeat("a", 62);
  const std::string e_acute = "\xc3\xa9";        // 2 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  // The limit is 64 received bytes, and a longer text gets three dots after the closing quote. A
  // character that straddles the limit is dropped whole: with 63 bytes before it, the 2-byte one
  // would end at 65, so 63 bytes remain, and the 4-byte one after 62 bytes would end at 66, so 62
  // remain. The 2-byte character after 62 bytes ends exactly at 64 and is kept.
  const Case cases[] = {
      {"short, whole", "HTTP/1.1 407 No", R"("HTTP/1.1 407 No")"},
      {"64 bytes, whole", Repeat("a", 64), '"' + Repeat("a", 64) + '"'},
      {"65 bytes, cut at 64", Repeat("a", 65), '"' + Repeat("a", 64) + "\"..."},
      {"the cut counts received bytes, not escapes", Repeat("\"", 65), '"' + Repeat("\\\"", 64) + "\"..."},
      {"a 2-byte character across the cut", a62 + "a" + e_acute + "z", '"' + a62 + "a\"..."},
      {"a 4-byte character across the cut", a62 + smile + "z", '"' + a62 + "\"..."},
      {"a character ending at the cut", a62 + e_acute + "z", '"' + a62 + e_acute + "\"..."},
      {"not UTF-8: cut at most 3 bytes back", Repeat("\x80", 70), '"' + Repeat("\\x80", 60) + "\"..."},
  };
  for (const Case& c : cases) EXPECT_EQ(http::QuoteReceived(c.text), c.quoted) << c.name;
}

}  // namespace
