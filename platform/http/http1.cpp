#include "platform/http/http1.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/http/response_reader.h"

namespace http {
namespace {

// What a head is read in: large enough for most heads in one read, small enough to cost
// nothing. Identity body bytes never pass through it: they are read straight into the caller's
// buffer.
constexpr std::size_t kBufferBytes = 16 * 1024;

class Http1Connection final : public Connection {
 public:
  explicit Http1Connection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  std::optional<SendFailure> Send(const RequestHead& request) override;
  int status() const override { return reader_->head().status; }
  const std::vector<Header>& headers() const override { return reader_->head().headers; }
  common::Result<std::size_t> ReadBody(std::span<char> buffer) override;
  void Abandon() override {
    if (!reader_ || !reader_->body_done()) broken_ = true;
  }
  bool Reusable() const override {
    return !broken_ && reader_ && reader_->body_done() && reader_->keep_alive() && buffered().empty();
  }
  SocketStream& socket() override { return stream_->socket(); }

 private:
  std::string_view buffered() const { return {buffer_.data() + start_, end_ - start_}; }
  void Consume(std::string_view rest) { start_ = end_ - rest.size(); }
  // Reads more bytes into the (emptied) buffer; 0 at the end of the stream.
  common::Result<std::size_t> Refill();
  SendFailure Failed(std::string cause, bool answer_started);

  std::unique_ptr<Stream> stream_;
  std::optional<ResponseReader> reader_;
  std::array<char, kBufferBytes> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool broken_ = false;
};

SendFailure Http1Connection::Failed(std::string cause, bool answer_started) {
  broken_ = true;
  // A connection that served an earlier request may have been closed by the server while it
  // sat idle; a request that met that before any byte of an answer was never acted on.
  return {std::move(cause), reused && !answer_started};
}

common::Result<std::size_t> Http1Connection::Refill() {
  start_ = end_ = 0;
  auto n = stream_->Read(buffer_);
  if (n.ok()) end_ = n.value();
  return n;
}

std::optional<SendFailure> Http1Connection::Send(const RequestHead& request) {
  if (common::Error error = stream_->WriteAll(Http1RequestBytes(request))) {
    return Failed(error.message(), false);
  }
  reader_.emplace();
  bool answer_started = !buffered().empty();
  for (;;) {
    std::string_view input = buffered();
    auto complete = reader_->ReadHead(input);
    Consume(input);
    if (!complete.ok()) return Failed(complete.error().message(), true);
    if (complete.value()) return std::nullopt;
    auto n = Refill();
    if (!n.ok()) return Failed(n.error().message(), answer_started);
    if (n.value() == 0) {
      return Failed(answer_started ? "unexpected EOF" : "server closed the connection without an answer",
                    answer_started);
    }
    answer_started = true;
  }
}

common::Result<std::size_t> Http1Connection::ReadBody(std::span<char> out) {
  if (out.empty()) return std::size_t{0};
  for (;;) {
    if (reader_->body_done()) return std::size_t{0};
    const std::uint64_t wanted = reader_->PayloadWanted();
    if (wanted > 0) {
      const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, out.size()));
      std::size_t n = std::min(limit, buffered().size());
      if (n > 0) {
        std::memcpy(out.data(), buffered().data(), n);
        start_ += n;
      } else {
        // Payload goes straight from the stream into the caller's buffer.
        auto read = stream_->Read(out.first(limit));
        if (!read.ok()) {
          broken_ = true;
          return read.error();
        }
        n = read.value();
        if (n == 0) {
          broken_ = true;
          if (common::Error error = reader_->AtEndOfStream()) return error;
          continue;
        }
      }
      reader_->TookPayload(n);
      return n;
    }
    if (buffered().empty()) {
      auto n = Refill();
      if (!n.ok()) {
        broken_ = true;
        return n.error();
      }
      if (n.value() == 0) {
        broken_ = true;
        if (common::Error error = reader_->AtEndOfStream()) return error;
        continue;
      }
    }
    std::string_view input = buffered();
    common::Error error = reader_->ReadFraming(input);
    Consume(input);
    if (error) {
      broken_ = true;
      return error;
    }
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
