#include "platform/http/http1.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/http/causes.h"
#include "platform/http/response_reader.h"

namespace http {
namespace {

// What a head and chunked framing are read in: large enough for most heads in one read, small
// enough to cost nothing. Body bytes pass through it only when they came in the same read as the
// head or a chunk's framing; all others are read straight into the caller's buffer.
constexpr std::size_t kBufferBytes = 16 * 1024;

// One request and its response. A new one for every request, so nothing of an earlier
// response (its framing, how far its body got) can be taken for the next.
struct Http1Exchange {
  explicit Http1Exchange(bool reused_connection) : reused(reused_connection) {}

  const bool reused;  // the connection carried a request before this one
  ResponseReader reader;
  bool response_started = false;  // a byte of the response arrived
};

class Http1Connection final : public Connection {
 public:
  explicit Http1Connection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  std::optional<SendFailure> Send(const RequestHead& request, bool reused) override;
  int status() const override { return exchange_->reader.head().status; }
  const std::vector<Header>& headers() const override { return exchange_->reader.head().headers; }
  common::Result<ReadResult> ReadBody(std::span<char> buffer, Wait wait) override;
  void Abandon() override {
    if (!exchange_ || !exchange_->reader.body_done()) ended_ = true;
  }
  void ReadIdle() override {}  // whatever came unasked makes the connection unfit: nothing to read
  bool Reusable() override {
    return !ended_ && exchange_ && exchange_->reader.body_done() && exchange_->reader.keep_alive() &&
           buffered().empty() && !stream_->HasUnread();
  }

 private:
  std::string_view buffered() const { return {buffer_.data() + start_, end_ - start_}; }
  void Consume(std::string_view rest) { start_ = end_ - rest.size(); }
  // Reads more bytes into the (emptied) buffer.
  common::Result<ReadResult> Refill(Wait wait);
  SendFailure Failed(std::string cause);
  // The body's read failed: the connection cannot carry another request.
  common::Error Ended(common::Error error) {
    ended_ = true;
    return error;
  }
  // The stream ended: a body read until the close is then done, any other is cut off. Either
  // way the connection is over.
  common::Error EndOfStream() {
    ended_ = true;
    return exchange_->reader.AtEndOfStream();
  }

  std::unique_ptr<Stream> stream_;
  std::optional<Http1Exchange> exchange_;
  std::array<char, kBufferBytes> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;  // the connection carries no more requests
};

SendFailure Http1Connection::Failed(std::string cause) {
  ended_ = true;
  // A connection that served an earlier request may have been closed by the server while it
  // sat idle; a request that met that before any byte of a response was never acted on.
  return {std::move(cause), exchange_->reused && !exchange_->response_started};
}

common::Result<ReadResult> Http1Connection::Refill(Wait wait) {
  auto n = stream_->Read(buffer_, wait);
  if (n.ok() && !n.value().would_wait) {
    start_ = 0;
    end_ = n.value().bytes;
  }
  return n;
}

std::optional<SendFailure> Http1Connection::Send(const RequestHead& request, bool reused) {
  exchange_.emplace(reused);
  if (common::Error error = stream_->Write(Http1RequestBytes(request))) return Failed(error.message());
  // The pool hands out only connections with nothing unread, so every byte from here on
  // belongs to this response.
  for (;;) {
    std::string_view input = buffered();
    if (!input.empty()) exchange_->response_started = true;
    auto complete = exchange_->reader.ReadHead(input);
    Consume(input);
    if (!complete.ok()) return Failed(complete.error().message());
    if (complete.value()) return std::nullopt;
    auto n = Refill(Wait::kYes);
    if (!n.ok()) return Failed(n.error().message());
    if (n.value().at_end()) {
      return Failed(exchange_->response_started ? CauseText<Cause::kUnexpectedEof>() : CauseText<Cause::kNoAnswer>());
    }
  }
}

common::Result<ReadResult> Http1Connection::ReadBody(std::span<char> out, Wait wait) {
  if (out.empty()) return ReadResult::End();
  ResponseReader& reader = exchange_->reader;
  for (;;) {
    if (reader.body_done()) return ReadResult::End();
    const std::uint64_t wanted = reader.PayloadWanted();
    std::size_t n = 0;
    if (wanted > 0 && !buffered().empty()) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>({wanted, out.size(), buffered().size()}));
      std::memcpy(out.data(), buffered().data(), n);
      start_ += n;
    } else if (wanted > 0) {
      // Payload goes straight from the stream into the caller's buffer.
      const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, out.size()));
      auto read = stream_->Read(out.first(limit), wait);
      if (!read.ok()) return Ended(read.error());
      if (read.value().would_wait) return read.value();
      n = read.value().bytes;
    } else if (buffered().empty()) {
      auto read = Refill(wait);
      if (!read.ok()) return Ended(read.error());
      if (read.value().would_wait) return read.value();
      if (read.value().at_end()) {
        if (common::Error error = EndOfStream()) return error;
      }
      continue;
    } else {
      std::string_view input = buffered();
      common::Error error = reader.ReadFraming(input);
      Consume(input);
      if (error) return Ended(std::move(error));
      continue;
    }
    if (n == 0) {  // the end of the stream, where payload was wanted
      if (common::Error error = EndOfStream()) return error;
      continue;
    }
    reader.TookPayload(n);
    return ReadResult::Bytes(n);
  }
}

}  // namespace

std::string Http1RequestBytes(const RequestHead& request) {
  std::string head;
  head.reserve(256);
  const auto field = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  head.append("GET ").append(request.target).append(" HTTP/1.1\r\n");
  field("Host", request.authority);
  field("User-Agent", kUserAgentHttp1);
  if (request.authorization) field("Authorization", *request.authorization);
  if (request.referer) field("Referer", *request.referer);
  field("Accept-Encoding", "gzip");
  if (request.proxy_authorization) field("Proxy-Authorization", *request.proxy_authorization);
  head.append("\r\n");
  return head;
}

std::unique_ptr<Connection> NewHttp1Connection(std::unique_ptr<Stream> stream) {
  return std::make_unique<Http1Connection>(std::move(stream));
}

}  // namespace http
