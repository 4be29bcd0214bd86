// The HTTP/1.1 answer reader over arbitrary bytes, fed whole, in two pieces, in pieces of
// varying sizes and one byte at a time, the way the client drives it (tests/support/response_feed.h).
//
// Input: two control bytes, then the bytes of the answer.
//   byte 0: bit 0 = read as a proxy's reply to CONNECT (tunnel mode), bits 1-3 the class of
//           piece sizes;
//   byte 1: seed of the piece sizes and of the two-piece cut.
//
// Properties:
//   - the reader keeps its contract with the driver: ReadHead takes all it is given until the
//     head is complete, and ReadFraming stops with bytes left only when payload is wanted;
//   - every cut of the same bytes gives the same outcome: status, status line, fields, framing,
//     declared length, keep-alive, head size, body, rest and error text;
//   - the body never exceeds its framing: nothing with kNone, never more than the declared
//     length with kLength, and exactly that length once done;
//   - a tunnel reply with a 2xx status ends with its head: no body, and every byte after the
//     head is left untaken;
//   - a completed head is a final answer (200-999) of at most kMaxResponseHeadBytes, and the bytes taken
//     add up: head, body and rest are the whole input, framing bytes aside;
//   - every failure is one of the reader's own short messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response_reader.h"
#include "property.h"
#include "tests/support/response_feed.h"

namespace {

using test_support::AnswerOutcome;

constexpr std::size_t kPieceClasses[] = {1, 2, 3, 7, 16, 64, 512, 4096};

constexpr std::string_view kErrorStarts[] = {
    "malformed HTTP status line \"",
    "unexpected 101 Switching Protocols",
    "malformed header line \"",
    "server response headers too large",
    "unsupported Transfer-Encoding \"",
    "conflicting Content-Length values",
    "invalid Content-Length \"",
    "malformed chunked encoding",
    "unexpected EOF",
    "too many empty lines before the HTTP status line",
};

std::uint32_t NextRandom(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

std::vector<std::string_view> RandomPieces(std::string_view bytes, std::uint32_t seed, std::size_t max_piece) {
  std::vector<std::string_view> pieces;
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = std::min<std::size_t>(1 + NextRandom(state) % max_piece, bytes.size() - at);
    pieces.push_back(bytes.substr(at, piece));
    at += piece;
  }
  return pieces;
}

void CheckSame(const AnswerOutcome& got, const AnswerOutcome& whole, std::string_view bytes, std::string_view how) {
  if (got == whole) return;
  const std::string got_text = test_support::Describe(got);
  const std::string whole_text = test_support::Describe(whole);
  CHECK_PROPERTY(got == whole, {"cut", how}, {"input", bytes}, {"got", got_text}, {"whole", whole_text});
}

void CheckOutcome(const AnswerOutcome& o, std::string_view bytes, bool tunnel_reply) {
  const std::string text = test_support::Describe(o);
  CHECK_PROPERTY(o.broken.empty(), {"input", bytes}, {"outcome", text});
  if (!o.error.empty()) {
    bool known = false;
    for (std::string_view start : kErrorStarts) known = known || o.error.starts_with(start);
    CHECK_PROPERTY(known && o.error.size() < 400, {"input", bytes}, {"error", o.error});
  }
  if (!o.head_complete) {
    CHECK_PROPERTY(o.body.empty() && !o.error.empty(), {"input", bytes}, {"outcome", text});
    return;
  }
  CHECK_PROPERTY(
      o.status >= 200 && o.status <= 999 && o.head_bytes <= bytes.size() && o.head_bytes <= http::kMaxResponseHeadBytes,
      {"input", bytes}, {"outcome", text});
  CHECK_PROPERTY(o.status_line.size() + 1 <= o.head_bytes, {"input", bytes}, {"outcome", text});
  switch (o.framing) {
    case http::BodyFraming::kNone:
      CHECK_PROPERTY(o.body.empty() && o.body_done, {"input", bytes}, {"outcome", text});
      break;
    case http::BodyFraming::kLength:
      CHECK_PROPERTY(o.content_length && o.body.size() <= *o.content_length &&
                         (!o.body_done || o.body.size() == *o.content_length),
                     {"input", bytes}, {"outcome", text});
      break;
    case http::BodyFraming::kChunked:
    case http::BodyFraming::kUntilClose: CHECK_PROPERTY(!o.content_length, {"input", bytes}, {"outcome", text}); break;
  }
  if (tunnel_reply && o.status / 100 == 2) {
    CHECK_PROPERTY(o.framing == http::BodyFraming::kNone && o.error.empty() && o.rest == bytes.substr(o.head_bytes),
                   {"input", bytes}, {"outcome", text});
  }
  if (o.error.empty()) {
    const std::size_t taken = o.head_bytes + o.body.size() + o.rest.size();
    CHECK_PROPERTY(o.framing == http::BodyFraming::kChunked ? taken <= bytes.size() : taken == bytes.size(),
                   {"input", bytes}, {"outcome", text});
    CHECK_PROPERTY(bytes.ends_with(o.rest), {"input", bytes}, {"outcome", text});
    CHECK_PROPERTY(o.body_done, {"input", bytes}, {"outcome", text});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool tunnel_reply = (data[0] & 1) != 0;
  const std::size_t max_piece = kPieceClasses[(data[0] >> 1) & 7];
  const std::uint32_t seed = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::array<std::string_view, 1> one = {bytes};
  const AnswerOutcome whole = test_support::FeedAnswer(one, tunnel_reply);
  CheckOutcome(whole, bytes, tunnel_reply);

  std::uint32_t state = seed + 7;
  const std::size_t cut[] = {bytes.empty() ? 0 : NextRandom(state) % (bytes.size() + 1)};
  const std::string cut_text = "two pieces at " + std::to_string(cut[0]);
  CheckSame(test_support::FeedAnswer(test_support::CutAt(bytes, cut), tunnel_reply), whole, bytes, cut_text);
  CheckSame(test_support::FeedAnswer(RandomPieces(bytes, seed, max_piece), tunnel_reply), whole, bytes,
            "random pieces");
  CheckSame(test_support::FeedAnswer(test_support::BytePieces(bytes), tunnel_reply), whole, bytes,
            "one byte at a time");
  return 0;
}
