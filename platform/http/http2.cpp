#include "platform/http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/quote.h"
#include "platform/http/response_reader.h"

namespace http {
namespace {

constexpr std::int32_t kStreamWindow = 4 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 30;
constexpr std::size_t kReadBytes = 64 * 1024;
// Empty DATA frames carry nothing and cost work: a server that sends this many in a row is
// flooding, as nghttp2's own limits judge SETTINGS, PING and CONTINUATION floods.
constexpr int kMaxEmptyDataFrames = 100;

const char* ErrorCodeName(std::uint32_t code) {
  static constexpr std::array<const char*, 14> kNames = {
      "NO_ERROR",
      "PROTOCOL_ERROR",
      "INTERNAL_ERROR",
      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",
      "FRAME_SIZE_ERROR",
      "REFUSED_STREAM",
      "CANCEL",
      "COMPRESSION_ERROR",
      "CONNECT_ERROR",
      "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY",
      "HTTP_1_1_REQUIRED",
  };
  return code < kNames.size() ? kNames[code] : "unknown error code";
}

struct SessionFree {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
struct OptionFree {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};
struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};

nghttp2_nv Field(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values when the request is submitted.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class Http2Connection final : public Connection {
 public:
  explicit Http2Connection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  common::Error Start();

  std::optional<SendFailure> Send(const RequestHead& request) override;
  int status() const override { return status_; }
  const std::vector<Header>& headers() const override { return headers_; }
  common::Result<std::size_t> ReadBody(std::span<char> buffer) override;
  void Abandon() override;
  bool Reusable() const override { return !dead_ && !goaway_ && (stream_id_ == 0 || stream_closed_); }
  SocketStream& socket() override { return stream_->socket(); }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* self);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* self);
  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self);

  // What the session wants to send goes out. Failures, here and in Exchange, end the session:
  // they are kept in dead_cause_ for whoever asks next.
  void Flush();
  // One round: what the session wants to send goes out, then whatever arrives next is read.
  void Exchange();
  // The first cause stands: later failures are consequences of it.
  void Die(std::string cause) {
    if (!dead_) dead_cause_ = std::move(cause);
    dead_ = true;
  }
  std::string StreamEndedCause() const;

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<nghttp2_session, SessionFree> session_;
  std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
  bool dead_ = false;
  bool lost_ = false;  // the connection itself broke, rather than the session ending on an error
  std::string dead_cause_;
  bool goaway_ = false;
  std::int32_t goaway_last_stream_ = 0;

  // The current request's stream.
  std::int32_t stream_id_ = 0;
  int status_ = 0;
  std::vector<Header> headers_;
  std::size_t head_bytes_ = 0;
  bool head_done_ = false;
  bool answer_started_ = false;  // a HEADERS frame of the answer arrived
  std::string head_error_;       // why we refused the answer's head
  bool end_stream_ = false;
  bool stream_closed_ = false;
  std::uint32_t close_code_ = 0;
  std::optional<std::uint32_t> reset_by_server_;
  int empty_data_frames_ = 0;

  // Body bytes go straight into the reader's buffer; what does not fit waits here.
  std::span<char> target_;
  std::size_t filled_ = 0;
  std::vector<char> pending_;
  std::size_t pending_offset_ = 0;
};

common::Error Http2Connection::Start() {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return common::Error("out of memory");
  std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(raw_callbacks);
  if (nghttp2_option_new(&raw_option) != 0) return common::Error("out of memory");
  std::unique_ptr<nghttp2_option, OptionFree> option(raw_option);

  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &OnStreamClose);

  // Limits against floods of frames that cost us work without carrying an answer.
  nghttp2_option_set_max_settings(option.get(), 32);
  nghttp2_option_set_max_continuations(option.get(), 16);
  nghttp2_option_set_max_outbound_ack(option.get(), 1000);
  nghttp2_option_set_stream_reset_rate_limit(option.get(), 1000, 33);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_client_new2(&session, callbacks.get(), this, option.get()) != 0) {
    return common::Error("out of memory");
  }
  session_.reset(session);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(ResponseReader::kMaxHeadBytes)},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return common::Error("out of memory");
  }
  return {};
}

int Http2Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (frame->hd.stream_id != c.stream_id_ || c.head_done_) return 0;  // trailers keep the head
  c.answer_started_ = true;
  c.status_ = 0;
  c.headers_.clear();
  return 0;
}

int Http2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                              std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                              std::uint8_t, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (frame->hd.stream_id != c.stream_id_ || c.head_done_) return 0;
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
  // The same accounting as HTTP/2's header list size: 32 bytes of overhead per field.
  c.head_bytes_ += name.size() + value.size() + 32;
  if (c.head_bytes_ > ResponseReader::kMaxHeadBytes) {
    c.head_error_ = "server response headers too large";
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (name == ":status") {
    // nghttp2 checks for three digits only; anything below 100 is no status at all.
    int status = 0;
    for (char digit : value) status = status * 10 + (digit - '0');
    if (status < 100) {
      c.head_error_ = "malformed HTTP/2 status " + common::Quote(value);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    c.status_ = status;
  } else if (!name.starts_with(':')) {
    c.headers_.push_back({std::string(name), std::string(value)});
  }
  return 0;
}

int Http2Connection::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      c.goaway_ = true;
      c.goaway_last_stream_ = frame->goaway.last_stream_id;
      return 0;
    case NGHTTP2_RST_STREAM:
      if (frame->hd.stream_id == c.stream_id_) c.reset_by_server_ = frame->rst_stream.error_code;
      return 0;
    case NGHTTP2_HEADERS:
      if (frame->hd.stream_id != c.stream_id_) return 0;
      if (!c.head_done_ && c.status_ >= 200) c.head_done_ = true;
      break;
    case NGHTTP2_DATA:
      if (frame->hd.stream_id != c.stream_id_) return 0;
      if (frame->hd.length > 0) {
        c.empty_data_frames_ = 0;
      } else if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && ++c.empty_data_frames_ > kMaxEmptyDataFrames) {
        c.Die("server sent a flood of empty DATA frames");
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // ends the session
      }
      break;
    default: return 0;
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c.end_stream_ = true;
  return 0;
}

int Http2Connection::OnData(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                            std::size_t length, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (stream_id != c.stream_id_) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::size_t direct = std::min(length, c.target_.size() - c.filled_);
  std::memcpy(c.target_.data() + c.filled_, bytes, direct);
  c.filled_ += direct;
  c.pending_.insert(c.pending_.end(), bytes + direct, bytes + length);
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (stream_id != c.stream_id_) return 0;
  c.stream_closed_ = true;
  c.close_code_ = error_code;
  return 0;
}

void Http2Connection::Flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return Die("HTTP/2 session failed");
    if (n == 0) return;
    if (common::Error error =
            stream_->WriteAll(std::span(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
      if (!dead_) lost_ = true;
      return Die(error.message());
    }
  }
}

void Http2Connection::Exchange() {
  Flush();
  if (dead_) return;
  auto n = stream_->Read(std::span(input_.get(), kReadBytes));
  if (!n.ok() || n.value() == 0) {
    lost_ = true;
    return Die(n.ok() ? "unexpected EOF" : n.error().message());
  }
  const ssize_t used =
      nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(input_.get()), n.value());
  if (used < 0) {
    Die("HTTP/2 protocol error by the server");  // unless a flood we stopped said why already
    Flush();  // the GOAWAY that nghttp2 queued, as a courtesy: the connection is done either way
    return;
  }
  Flush();
  // nghttp2 ends a session by itself after a protocol error of the server's (having queued its
  // GOAWAY), or after the server's own GOAWAY once no stream is left: nothing more will come.
  if (!dead_ && !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) {
    Die(goaway_ ? "server closed the HTTP/2 connection (GOAWAY)" : "HTTP/2 protocol error by the server");
  }
}

std::optional<SendFailure> Http2Connection::Send(const RequestHead& request) {
  stream_id_ = 0;
  status_ = 0;
  headers_.clear();
  head_bytes_ = 0;
  head_done_ = answer_started_ = end_stream_ = stream_closed_ = false;
  head_error_.clear();
  close_code_ = 0;
  reset_by_server_.reset();
  empty_data_frames_ = 0;
  pending_.clear();
  pending_offset_ = 0;

  std::vector<nghttp2_nv> fields = {Field(":authority", request.authority), Field(":method", "GET"),
                                    Field(":path", request.target), Field(":scheme", request.scheme)};
  if (request.authorization) fields.push_back(Field("authorization", *request.authorization));
  if (request.referer) fields.push_back(Field("referer", *request.referer));
  fields.push_back(Field("accept-encoding", "gzip"));
  fields.push_back(Field("user-agent", kUserAgentHttp2));
  const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, fields.data(), fields.size(), nullptr, this);
  if (id < 0) return SendFailure{"HTTP/2 session cannot take a request", goaway_};
  stream_id_ = id;

  while (!head_done_ && !stream_closed_ && !dead_) Exchange();
  if (head_done_ && !head_error_.empty()) head_done_ = false;
  if (head_done_) return std::nullopt;

  // Whether the server can have acted on the request decides whether it may go again.
  if (!head_error_.empty()) return SendFailure{head_error_, false};
  if (goaway_ && goaway_last_stream_ < stream_id_) {
    return SendFailure{"server is shutting down (GOAWAY) and did not take the request", true};
  }
  if (reset_by_server_) {
    const std::uint32_t code = *reset_by_server_;
    return SendFailure{"server reset the stream (" + std::string(ErrorCodeName(code)) + ")",
                       code == NGHTTP2_REFUSED_STREAM || code == NGHTTP2_PROTOCOL_ERROR};
  }
  if (goaway_ && !answer_started_) {
    return SendFailure{"server closed the connection (GOAWAY) without an answer", false};
  }
  if (lost_ && !answer_started_) return SendFailure{"connection lost before the answer", true};
  if (dead_) return SendFailure{dead_cause_, false};
  return SendFailure{"server ended the stream without an answer", false};
}

std::string Http2Connection::StreamEndedCause() const {
  if (reset_by_server_) return "server reset the stream (" + std::string(ErrorCodeName(*reset_by_server_)) + ")";
  if (close_code_ != NGHTTP2_NO_ERROR) return "stream closed (" + std::string(ErrorCodeName(close_code_)) + ")";
  return "unexpected EOF";
}

common::Result<std::size_t> Http2Connection::ReadBody(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  if (pending_offset_ < pending_.size()) {
    const std::size_t n = std::min(buffer.size(), pending_.size() - pending_offset_);
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, n);
    pending_offset_ += n;
    if (pending_offset_ == pending_.size()) {
      pending_.clear();
      pending_offset_ = 0;
    }
    return n;
  }
  target_ = buffer;
  filled_ = 0;
  while (filled_ == 0 && !stream_closed_ && !dead_) Exchange();
  target_ = {};
  if (filled_ > 0) return filled_;
  // A stream is whole only when it ended with END_STREAM and closed without an error.
  if (stream_closed_ && end_stream_ && close_code_ == NGHTTP2_NO_ERROR) return std::size_t{0};
  if (stream_closed_) return common::Error(StreamEndedCause());
  return common::Error(dead_cause_);
}

void Http2Connection::Abandon() {
  pending_.clear();
  pending_offset_ = 0;
  if (stream_id_ == 0 || stream_closed_ || dead_) return;
  // The session stays usable: only this stream ends.
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
  Flush();
  stream_closed_ = true;
}

}  // namespace

common::Result<std::unique_ptr<Connection>> NewHttp2Connection(std::unique_ptr<Stream> stream) {
  auto connection = std::make_unique<Http2Connection>(std::move(stream));
  if (common::Error error = connection->Start()) return error;
  return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace http
