#include "platform/http/http2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

std::string Frame(char type, std::string_view payload) {
  std::string frame = {0, 0, static_cast<char>(payload.size()), type, 0, 0, 0, 0, 0};
  return frame.append(payload);
}

// The first reason a session ends is its reason: a server that floods us and then closes has not
// merely lost the connection, so the request does not go again.
TEST(Http2Connection, AFloodBeforeTheHeadIsNotALostConnectionWhenTheServerThenCloses) {
  std::string server = Frame(0x4, "");                              // SETTINGS
  for (int i = 0; i < 1500; ++i) server += Frame(0x6, "12345678");  // PING
  auto connection = http::NewHttp2Connection(std::make_unique<ClosingServer>(server));
  ASSERT_TRUE(connection.ok()) << connection.error().message();
  const auto failure = connection.value()->Send(http::RequestHead{"https", "www.example", "/", {}, {}, {}}, false);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->cause, "server sent a flood of control frames");
  EXPECT_FALSE(failure->resendable);
}

}  // namespace
