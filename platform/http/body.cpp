#include "platform/http/body.h"

#include <array>

#include "common/text.h"
#include "platform/http/gzip.h"

namespace http {
namespace {

bool IsGzip(const std::vector<Header>& headers) {
  const auto coding = FindHeader(headers, "Content-Encoding");
  return coding && common::EqualsIgnoringAsciiCase(*coding, "gzip");
}

// A decoded response no longer has the coding or the length it was sent with.
std::vector<Header> DecodedHeaders(const std::vector<Header>& headers) {
  std::vector<Header> kept;
  for (const Header& h : headers) {
    if (!common::EqualsIgnoringAsciiCase(h.name, "Content-Encoding") &&
        !common::EqualsIgnoringAsciiCase(h.name, "Content-Length")) {
      kept.push_back(h);
    }
  }
  return kept;
}

// Body bytes gathered into one buffer before they are written: a read brings at most one TLS
// record or HTTP/2 frame, and a write per record costs the file system far more than a write per
// buffer.
class Gatherer {
 public:
  explicit Gatherer(io::Writer& to) : to_(to), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

  // Where the next bytes go. A full buffer is written out and used again from its start; no
  // room at all once a write has failed.
  std::span<char> Room() {
    if (used_ == kBufferSize) {
      if (!Flush()) return {};
      used_ = written_ = 0;
    }
    return std::span(buffer_.get() + used_, kBufferSize - used_);
  }
  void Added(std::size_t n) { used_ += n; }

  // Writes what was gathered and not yet written. It may run while a read is about to fill
  // Room(): it never moves the buffer's fill position, only writes the bytes before it.
  bool Flush() {
    if (error_) return false;
    if (used_ > written_) error_ = to_.Write(std::span(buffer_.get() + written_, used_ - written_));
    written_ = used_;
    return !error_;
  }
  bool failed() const { return static_cast<bool>(error_); }
  common::Error& error() { return error_; }

 private:
  static constexpr std::size_t kBufferSize = 128 * 1024;

  io::Writer& to_;
  std::unique_ptr<char[]> buffer_;  // not value-initialised: only its first used_ bytes count
  std::size_t used_ = 0;
  std::size_t written_ = 0;
  common::Error error_;
};

// Reads the next body bytes into `buffer`. Before it would wait for the network, what was
// gathered is written out, so the destination grows as data arrives, and a slow network never
// holds back bytes that are here already. A failed write ends the reading as the end of the
// body would: the copy is over, and WriteTo reports the write's error.
common::Result<ReadResult> ReadSome(Connection& connection, std::span<char> buffer, Gatherer& out) {
  auto n = connection.ReadBody(buffer, Wait::kNo);
  if (!n.ok() || !n.value().would_wait) return n;
  if (!out.Flush()) return ReadResult::End();
  return connection.ReadBody(buffer, Wait::kYes);
}

// The body as sent goes straight into the gatherer's buffer. The reading stops when a write
// fails, without an error of its own.
common::Error ReadIdentity(Gatherer& out, Connection& connection) {
  for (;;) {
    const std::span<char> room = out.Room();
    if (room.empty()) return {};
    auto n = ReadSome(connection, room, out);
    if (!n.ok()) return n.error();
    if (n.value().at_end()) return {};
    out.Added(n.value().bytes);
  }
}

// Decodes all of `input` into the gatherer's buffer, or as much as fits before a write fails.
common::Error DecodeInto(Gatherer& out, GzipDecoder& decoder, std::span<const char> input) {
  bool full = false;
  do {
    const std::span<char> room = out.Room();
    if (room.empty()) return {};
    std::span<char> rest = room;
    common::Error error = decoder.Decode(input, rest);
    out.Added(room.size() - rest.size());  // what was decoded before a failure is kept
    if (error) return error;
    full = rest.empty();
  } while (!input.empty() || full);  // a full buffer may leave decoded bytes behind
  return {};
}

// The gzip-coded body goes through the decoder into the gatherer's buffer.
common::Error ReadDecoded(Gatherer& out, Connection& connection) {
  GzipDecoder decoder;
  std::array<char, 64 * 1024> coded;
  for (;;) {
    auto n = ReadSome(connection, coded, out);
    if (!n.ok()) return n.error();
    if (n.value().at_end()) return decoder.Finish();
    // A read brings one TLS record or HTTP/2 frame, and each call of the decoder has a fixed
    // cost: what has arrived besides goes into the same call. A failure or the end met on the
    // way counts once these bytes are decoded.
    std::size_t have = n.value().bytes;
    common::Result<ReadResult> more = ReadResult::WouldWait();
    while (have < coded.size()) {
      more = connection.ReadBody(std::span(coded).subspan(have), Wait::kNo);
      if (!more.ok() || more.value().would_wait || more.value().at_end()) break;
      have += more.value().bytes;
    }
    common::Error error = DecodeInto(out, decoder, std::span<const char>(coded.data(), have));
    if (error) return error;
    if (out.failed()) return {};
    if (!more.ok()) return more.error();
    if (more.value().at_end()) return decoder.Finish();
  }
}

}  // namespace

common::Error Body::WriteTo(io::Writer& to) {
  Gatherer out(to);
  common::Error read_error = gzip_ ? ReadDecoded(out, *connection_) : ReadIdentity(out, *connection_);
  if (!out.Flush()) return std::move(out.error());
  return read_error;
}

Response::Response(std::unique_ptr<Lease> lease)
    : lease_(std::move(lease)),
      body_(lease_->connection(), IsGzip(lease_->connection().headers())),
      headers_(body_.gzip_ ? DecodedHeaders(lease_->connection().headers()) : lease_->connection().headers()) {}

int Response::status() const { return lease_->connection().status(); }

}  // namespace http
