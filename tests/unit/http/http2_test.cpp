#include "platform/http/http2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/headers.h"

namespace {

// A server that sends its bytes in one go and then closes: a write after it has sent them fails.
class ClosingServer final : public http::Stream {
 public:
  explicit ClosingServer(std::string bytes) : bytes_(std::move(bytes)) {}

  common::Result<http::ReadResult> Read(std::span<char> buffer, http::Wait) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - read_);
    std::copy_n(bytes_.data() + read_, n, buffer.data());
    read_ += n;
    return http::ReadResult::Bytes(n);
  }
  common::Error Write(std::span<const char>) override {
    if (read_ > 0) return common::Error("broken pipe");
    return {};
  }
  http::Sending sending() const override { return read_ > 0 ? http::Sending::kFailed : http::Sending::kOpen; }
  bool HasUnread() override { return true; }
  common::Error AwaitNetwork() override { return {}; }

 private:
  std::string bytes_;
  std::size_t read_ = 0;
};

std::string Frame(char type, std::string_view payload, char flags = 0, char stream = 0) {
  const std::size_t n = payload.size();
  std::string frame = {
      static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), type, flags, 0, 0, 0, stream};
  return frame.append(payload);
}

constexpr char kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kPing = 0x6;
constexpr char kEndStream = 0x1, kEndHeaders = 0x4;

// A server that hands out its answer in the pieces given, one read each (less when the reader's
// buffer is smaller), takes whatever it is sent, and then closes.
class PieceServer final : public http::Stream {
 public:
  explicit PieceServer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  common::Result<http::ReadResult> Read(std::span<char> buffer, http::Wait) override {
    while (next_ < pieces_.size() && at_ == pieces_[next_].size()) ++next_, at_ = 0;
    if (next_ == pieces_.size()) return http::ReadResult::End();
    const std::size_t n = std::min(buffer.size(), pieces_[next_].size() - at_);
    std::copy_n(pieces_[next_].data() + at_, n, buffer.data());
    at_ += n;
    return http::ReadResult::Bytes(n);
  }
  common::Error Write(std::span<const char>) override { return {}; }
  http::Sending sending() const override { return http::Sending::kOpen; }
  bool HasUnread() override { return next_ < pieces_.size(); }
  common::Error AwaitNetwork() override { return {}; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

const http::RequestHead kRequest{"https", "www.example", "/", {}, {}, {}};

// The answer's status and body, or its failure, read through a connection to `server`.
std::string Fetch(std::vector<std::string> pieces) {
  auto connection = http::NewHttp2Connection(std::make_unique<PieceServer>(std::move(pieces)));
  if (!connection.ok()) return "start: " + connection.error().message();
  if (auto failure = connection.value()->Send(kRequest, false)) return "send: " + failure->cause;
  std::string got = std::to_string(connection.value()->status()) + " ";
  std::array<char, 7> buffer;
  for (;;) {
    auto n = connection.value()->ReadBody(buffer, http::Wait::kYes);
    if (!n.ok()) return got + "read: " + n.error().message();
    if (n.value().at_end()) return got;
    got.append(buffer.data(), n.value().bytes);
  }
}

// ":status: 200" from HPACK's static table.
const std::string kStatus200 = "\x88";

// An HPACK string length: a 7-bit prefix, then 7 bits a byte (RFC 7541, 5.1).
void AppendHpackLength(std::string& out, std::size_t n) {
  if (n < 127) {
    out.push_back(static_cast<char>(n));
    return;
  }
  out.push_back('\x7f');
  for (n -= 127; n >= 128; n >>= 7) out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
  out.push_back(static_cast<char>(n));
}

// An HPACK literal field, added to the dynamic table, with a new name.
std::string IndexedLiteral(std::string_view name, std::string_view value) {
  std::string field(1, '\x40');
  AppendHpackLength(field, name.size());
  field.append(name);
  AppendHpackLength(field, value.size());
  field.append(value);
  return field;
}

// The first reason a session ends is its reason: a server that floods us and then closes has not
// merely lost the connection, so the request does not go again.
TEST(Http2Connection, AFloodBeforeTheHeadIsNotALostConnectionWhenTheServerThenCloses) {
  std::string server = Frame(kSettings, "");
  for (int i = 0; i < 1500; ++i) server += Frame(kPing, "12345678");
  auto connection = http::NewHttp2Connection(std::make_unique<ClosingServer>(server));
  ASSERT_TRUE(connection.ok()) << connection.error().message();
  const auto failure = connection.value()->Send(http::RequestHead{"https", "www.example", "/", {}, {}, {}}, false);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->cause, "server sent a flood of control frames");
  EXPECT_FALSE(failure->resendable);
}

// Frames reach nghttp2 whole however the reads cut them, a frame header included: the part of
// one held back at the end of a read is the start of the next.
TEST(Http2Connection, AnAnswerCutAtEveryByteArrivesWhole) {
  const std::string answer = Frame(kSettings, "") + Frame(kHeaders, kStatus200, kEndHeaders, 1) +
                             Frame(kData, "hello, ", 0, 1) + Frame(kData, "world", kEndStream, 1);
  for (std::size_t cut = 1; cut < answer.size(); ++cut) {
    EXPECT_EQ(Fetch({answer.substr(0, cut), answer.substr(cut)}), "200 hello, world") << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (const char c : answer) bytes.emplace_back(1, c);
  EXPECT_EQ(Fetch(bytes), "200 hello, world") << "one byte at a time";
}

// The head is counted as HTTP/2 counts a header list, 32 bytes over each name and value: a head
// of exactly the limit is taken, one byte more is not. Many fields, each repeated from HPACK's
// dynamic table, make it up.
TEST(Http2Connection, TakesAHeadOfExactlyTheLimit) {
  constexpr std::size_t kField = 3 + 1000 + 32;  // "x-f", a value of 1000 bytes
  const std::size_t fields = (http::kMaxResponseHeadBytes - (7 + 3 + 32)) / kField;
  const std::size_t left = http::kMaxResponseHeadBytes - (7 + 3 + 32) - fields * kField;
  ASSERT_GE(left, 3 + 32u);
  for (const std::size_t over : {0, 1}) {
    std::string block = kStatus200 + IndexedLiteral("x-f", std::string(1000, 'v'));
    block += std::string(fields - 1, '\xbe');  // the dynamic table's first entry again
    block += IndexedLiteral("x-g", std::string(left - 3 - 32 + over, 'w'));
    const std::string answer =
        Frame(kSettings, "") + Frame(kHeaders, block, kEndHeaders, 1) + Frame(kData, "ok", kEndStream, 1);
    EXPECT_EQ(Fetch({answer}), over == 0 ? "200 ok" : "send: server response headers too large") << over;
  }
}

}  // namespace
