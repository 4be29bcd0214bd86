#include "platform/http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/quote.h"
#include "platform/http/causes.h"
#include "platform/http/headers.h"
#include "platform/http/http2_failure.h"

namespace http {
namespace {

constexpr std::int32_t kStreamWindow = 4 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 30;
constexpr std::size_t kReadBytes = 64 * 1024;
// Empty DATA frames carry nothing and cost work: a server that sends this many in a row is
// flooding, as nghttp2's own limits judge SETTINGS, PING and CONTINUATION floods.
constexpr int kMaxEmptyDataFrames = 100;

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

// One request and its response, on a stream of their own: everything that belongs to them. Send
// makes a new one and hands it to nghttp2 as the stream's user data, so every callback finds it
// through nghttp2, and frames of any other stream (an abandoned redirect's, say) find nothing and
// change nothing.
struct Http2Exchange {
  enum class Phase {
    kHead,  // waiting for the final response head
    kBody,  // the head is in; the body arrives
  };

  std::int32_t id = 0;
  Phase phase = Phase::kHead;
  bool closed = false;  // nghttp2 closed the stream, or we gave it up
  int status = 0;
  std::vector<Header> headers;
  std::size_t head_bytes = 0;
  StreamFate fate;
  bool end_stream = false;  // the server ended the stream
  int empty_data_frames = 0;

  // Body bytes are copied into the room left in the buffer of the read in progress; what
  // arrives while none is (DATA that came with the HEADERS, say), or what does not fit, waits
  // in `pending`.
  std::span<char> room;
  std::vector<char> pending;
  std::size_t pending_offset = 0;
};

// nghttp2 1.52, as Debian ships it, counts every piece of a frame header it is handed (and
// every empty call) toward its limit of CONTINUATION frames, so a valid head whose frame
// headers trickle in can trip it. Input is therefore cut after the last whole frame header: the few bytes of a partial
// one are held back for the next read.
class FrameHeaderAligner {
 public:
  // Of `input`, which starts right after the bytes the previous call accepted, how many may
  // go to the session now.
  std::size_t Accept(std::span<const char> input) {
    std::size_t at = std::min(payload_left_, input.size());
    payload_left_ -= at;
    while (at < input.size()) {
      if (input.size() - at < kFrameHeaderBytes) break;
      const auto byte = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(input[at + i]));
      };
      const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
      at += kFrameHeaderBytes;
      const std::size_t taken = std::min(length, input.size() - at);
      at += taken;
      payload_left_ = length - taken;
    }
    return at;
  }

  // Whether every byte accepted so far completed a frame: none of one waits in the session.
  bool AtFrameBoundary() const { return payload_left_ == 0; }

  static constexpr std::size_t kFrameHeaderBytes = 9;

 private:
  std::size_t payload_left_ = 0;  // of the frame whose header was accepted last
};

class Http2Connection final : public Connection {
 public:
  explicit Http2Connection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  common::Error Start();

  std::optional<SendFailure> Send(const RequestHead& request, bool reused) override;
  int status() const override { return current_->status; }
  const std::vector<Header>& headers() const override { return current_->headers; }
  common::Result<ReadResult> ReadBody(std::span<char> buffer, Wait wait) override;
  void Abandon() override;
  void ReadIdle() override;
  bool Reusable() override;

 private:
  enum class Progress { kMoved, kWouldWait };

  static Http2Exchange* ExchangeOf(nghttp2_session* session, std::int32_t stream_id) {
    return static_cast<Http2Exchange*>(nghttp2_session_get_stream_user_data(session, stream_id));
  }
  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                      void* self);
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* self);
  static int OnInvalidFrame(nghttp2_session* session, const nghttp2_frame* frame, int, void* self);
  static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* self);
  static int OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code, void* self);
  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* self);

  // Hands all the session wants to send to the stream, which sends it or queues it until the
  // network takes it. Once nghttp2 has handed a frame out it takes it as sent: a stream it resets
  // (after a flow-control overrun, say) is closed then, not when the RST_STREAM reaches a server
  // that may never read it. Once the stream's sending has ended, frames stay with nghttp2, whose
  // own limits then judge a server that keeps asking for answers.
  void Flush();
  // One step in both directions: output goes out as far as the network takes it, and what
  // arrived is read. With Wait::kNo it returns kWouldWait where it would have to wait.
  Progress Pump(Wait wait);
  // The first end stands: later failures are consequences of it.
  void End(SessionEnd::Why why, std::string cause) {
    if (!end_) end_ = SessionEnd{why, std::move(cause)};
  }
  // Reading the stream failed: what the server had sent has all been read.
  void StreamFailed(std::string cause) {
    End(stream_->sending() == Sending::kPeerNotReading ? SessionEnd::Why::kPeerNotReading : SessionEnd::Why::kLost,
        std::move(cause));
  }

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<Http2Exchange> current_;  // the latest request's; before session_, which points at it
  std::unique_ptr<nghttp2_session, SessionFree> session_;
  std::unique_ptr<char[]> input_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
  std::size_t held_ = 0;  // bytes at the front of input_ not yet handed to the session
  FrameHeaderAligner aligner_;
  std::optional<SessionEnd> end_;  // once set, nothing more is read and no request goes on it
};

common::Error Http2Connection::Start() {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return common::Error(CauseText<Cause::kOutOfMemory>());
  std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(raw_callbacks);
  if (nghttp2_option_new(&raw_option) != 0) return common::Error(CauseText<Cause::kOutOfMemory>());
  std::unique_ptr<nghttp2_option, OptionFree> option(raw_option);

  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &OnFrame);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks.get(), &OnInvalidFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &OnFrameSent);

  // Limits against floods of frames that cost us work without carrying a response. The first two
  // are nghttp2's documented defaults, set here because the engine relies on them: at most 32
  // entries in one SETTINGS frame, and at most 1000 SETTINGS and PING acknowledgements held
  // unsent. A peer that keeps sending PING or SETTINGS while it reads none of our
  // acknowledgements meets the bound of the socket's send queue, where Flush puts them, and then
  // that limit on those nghttp2 holds. The third is ours: a head may follow its HEADERS frame
  // with up to 16 CONTINUATION frames, twice nghttp2's default.
  nghttp2_option_set_max_settings(option.get(), 32);
  nghttp2_option_set_max_outbound_ack(option.get(), 1000);
  nghttp2_option_set_max_continuations(option.get(), 16);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_client_new2(&session, callbacks.get(), this, option.get()) != 0) {
    return common::Error(CauseText<Cause::kOutOfMemory>());
  }
  session_.reset(session);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxResponseHeadBytes)},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return common::Error(CauseText<Cause::kOutOfMemory>());
  }
  return {};
}

int Http2Connection::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  Http2Exchange* exchange = ExchangeOf(session, frame->hd.stream_id);
  if (exchange == nullptr || exchange->phase != Http2Exchange::Phase::kHead) return 0;  // trailers keep the head
  exchange->fate.head_began = true;
  exchange->status = 0;
  exchange->headers.clear();
  return 0;
}

int Http2Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                              std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                              std::uint8_t, void*) {
  Http2Exchange* exchange = ExchangeOf(session, frame->hd.stream_id);
  if (exchange == nullptr || exchange->phase != Http2Exchange::Phase::kHead) return 0;
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
  // The same accounting as HTTP/2's header list size: 32 bytes of overhead per field.
  exchange->head_bytes += name.size() + value.size() + 32;
  if (exchange->head_bytes > kMaxResponseHeadBytes) {
    exchange->fate.refused_head = CauseText<Cause::kHeadTooLarge>();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (name == ":status") {
    // nghttp2 checks for three digits only; anything below 100 is no status at all.
    int status = 0;
    for (char digit : value) status = status * 10 + (digit - '0');
    if (status < 100) {
      exchange->fate.refused_head = CauseText<Cause::kHttp2MalformedStatus>(common::Quote(value));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    exchange->status = status;
  } else if (!name.starts_with(':')) {
    exchange->headers.push_back({std::string(name), std::string(value)});
  }
  return 0;
}

int Http2Connection::OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // nghttp2 takes no request after it; the stream of the one in flight learns its fate.
    if (Http2Exchange* exchange = c.current_.get(); exchange != nullptr && !exchange->closed) {
      exchange->fate.goaway = frame->goaway.last_stream_id < exchange->id ? Goaway::kNotTaken : Goaway::kTaken;
    }
    return 0;
  }
  Http2Exchange* exchange = ExchangeOf(session, frame->hd.stream_id);
  if (exchange == nullptr) return 0;
  switch (frame->hd.type) {
    case NGHTTP2_RST_STREAM: exchange->fate.reset_by_server = frame->rst_stream.error_code; return 0;
    case NGHTTP2_HEADERS:
      if (exchange->phase == Http2Exchange::Phase::kHead && exchange->status >= 200)
        exchange->phase = Http2Exchange::Phase::kBody;
      break;
    case NGHTTP2_DATA:
      // Padding carries nothing either: only data bytes count.
      if (frame->hd.length > frame->data.padlen) {
        exchange->empty_data_frames = 0;
      } else if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && ++exchange->empty_data_frames > kMaxEmptyDataFrames) {
        c.End(SessionEnd::Why::kServerError, CauseText<Cause::kHttp2EmptyDataFlood>());
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // ends the session
      }
      break;
    default: return 0;
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) exchange->end_stream = true;
  return 0;
}

// nghttp2 calls this for a frame of a stream that breaks HTTP's rules (a malformed or missing
// :status, a content-length that is not a number or that the body does not match, DATA before
// a final head...), and then resets that stream itself.
int Http2Connection::OnInvalidFrame(nghttp2_session* session, const nghttp2_frame* frame, int, void*) {
  if (Http2Exchange* exchange = ExchangeOf(session, frame->hd.stream_id)) exchange->fate.malformed = true;
  return 0;
}

int Http2Connection::OnData(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                            std::size_t length, void*) {
  Http2Exchange* exchange = ExchangeOf(session, stream_id);
  if (exchange == nullptr) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::size_t direct = std::min(length, exchange->room.size());
  if (direct > 0) {
    std::memcpy(exchange->room.data(), bytes, direct);
    exchange->room = exchange->room.subspan(direct);
  }
  exchange->pending.insert(exchange->pending.end(), bytes + direct, bytes + length);
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code, void*) {
  Http2Exchange* exchange = ExchangeOf(session, stream_id);
  if (exchange == nullptr) return 0;
  exchange->closed = true;
  exchange->fate.close_code = error_code;
  // A PROTOCOL_ERROR that the server did not send is nghttp2's verdict on the response (DATA
  // before a final head, say), sent as its own RST_STREAM, at times without an invalid frame.
  if (error_code == NGHTTP2_PROTOCOL_ERROR && !exchange->fate.reset_by_server) exchange->fate.malformed = true;
  return 0;
}

// nghttp2 sends a GOAWAY of its own only to end a session on the server's error. A
// COMPRESSION_ERROR inside our response's head is a header block that its decoder refused: in
// practice a field longer than it decodes, which is what HTTP/1.1 calls a head too large.
int Http2Connection::OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Connection*>(self);
  if (frame->hd.type != NGHTTP2_GOAWAY) return 0;
  if (Http2Exchange* exchange = c.current_.get(); exchange != nullptr &&
                                                  frame->goaway.error_code == NGHTTP2_COMPRESSION_ERROR &&
                                                  !exchange->closed && exchange->phase == Http2Exchange::Phase::kHead &&
                                                  exchange->fate.head_began && exchange->fate.refused_head.empty()) {
    exchange->fate.refused_head = CauseText<Cause::kHeadTooLarge>();
  }
  c.End(SessionEnd::Why::kServerError, CauseText<Cause::kHttp2ProtocolError>());
  return 0;
}

void Http2Connection::ReadIdle() {
  // A stream still open would only pile its DATA up here: such a connection is not reused.
  if (end_ || (current_ && !current_->closed)) return;
  // A PING or SETTINGS is answered, late DATA of an abandoned stream is dropped, and frames of a
  // stream that no request has opened yet (a response sent before its request) end the session.
  while (!end_ && Pump(Wait::kNo) == Progress::kMoved) {
  }
}

bool Http2Connection::Reusable() {
  // A stream still open (a body given up on without Abandon) makes the connection unfit, and so
  // does any byte that came and is not read yet, whether a non-waiting read could not return it
  // (part of a frame or of a TLS record) or it arrived after one stopped: what follows it cannot
  // be trusted to answer our next request.
  return !end_ && nghttp2_session_check_request_allowed(session_.get()) != 0 && (!current_ || current_->closed) &&
         held_ == 0 && aligner_.AtFrameBoundary() && !stream_->HasUnread();
}

void Http2Connection::Flush() {
  while (stream_->sending() == Sending::kOpen) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return End(SessionEnd::Why::kOurFailure, CauseText<Cause::kHttp2SessionFailed>());
    if (n == 0) return;
    // A write that fails ends the sending only: the reads go on with what had arrived, and
    // report the failure once they need more.
    if (stream_->Write(std::span(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) return;
  }
}

Http2Connection::Progress Http2Connection::Pump(Wait wait) {
  Flush();
  if (end_) return Progress::kMoved;
  auto n = stream_->Read(std::span(input_.get() + held_, kReadBytes - held_), Wait::kNo);
  if (n.ok() && n.value().would_wait) {
    if (wait == Wait::kNo) return Progress::kWouldWait;
    // Waits for input, and meanwhile sends what is queued; either way the loop goes round.
    if (common::Error error = stream_->AwaitNetwork()) StreamFailed(error.message());
    return Progress::kMoved;
  }
  if (!n.ok() || n.value().at_end()) {
    StreamFailed(n.ok() ? CauseText<Cause::kUnexpectedEof>() : n.error().message());
    return Progress::kMoved;
  }
  // The held bytes are the start of a frame header, where the aligner stopped last time.
  const std::span<const char> input(input_.get(), held_ + n.value().bytes);
  const std::size_t ready = aligner_.Accept(input);
  // Even an empty call counts as a partial frame header there, so none is made.
  const ssize_t used =
      ready == 0 ? 0
                 : nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(input.data()), ready);
  std::memmove(input_.get(), input_.get() + ready, input.size() - ready);
  held_ = input.size() - ready;
  if (used < 0) {
    End(SessionEnd::Why::kServerError,
        used == NGHTTP2_ERR_FLOODED
            ? CauseText<Cause::kHttp2ControlFlood>()
            : CauseText<Cause::kHttp2ProtocolError>());  // unless a flood we stopped said why already
    Flush();  // the GOAWAY that nghttp2 queued, as a courtesy: the connection is done either way
    return Progress::kMoved;
  }
  Flush();
  // nghttp2 wants no more input after a protocol error of the server's (its GOAWAY then queued,
  // and sent by Flush unless our sending has ended), or after the server's own GOAWAY once no
  // stream is left: nothing more will be read.
  if (!end_ && !nghttp2_session_want_read(session_.get())) {
    if (nghttp2_session_want_write(session_.get())) {
      End(SessionEnd::Why::kServerError, CauseText<Cause::kHttp2ProtocolError>());
    } else {
      End(SessionEnd::Why::kServerClosed, CauseText<Cause::kHttp2Goaway>());
    }
  }
  return Progress::kMoved;
}

std::optional<SendFailure> Http2Connection::Send(const RequestHead& request, bool) {
  if (current_) {
    // The earlier stream may still be open in the session: its frames must find nothing.
    nghttp2_session_set_stream_user_data(session_.get(), current_->id, nullptr);
  }
  current_ = std::make_unique<Http2Exchange>();
  Http2Exchange& exchange = *current_;

  std::vector<nghttp2_nv> fields = {Field(":authority", request.authority), Field(":method", "GET"),
                                    Field(":path", request.target), Field(":scheme", request.scheme)};
  if (request.authorization) fields.push_back(Field("authorization", *request.authorization));
  if (request.referer) fields.push_back(Field("referer", *request.referer));
  fields.push_back(Field("accept-encoding", "gzip"));
  fields.push_back(Field("user-agent", kUserAgentHttp2));
  const std::int32_t id =
      nghttp2_submit_request(session_.get(), nullptr, fields.data(), fields.size(), nullptr, &exchange);
  if (id < 0) return SendFailure{CauseText<Cause::kHttp2CannotTakeRequest>(), false};
  exchange.id = id;

  while (exchange.phase == Http2Exchange::Phase::kHead && !exchange.closed && !end_) Pump(Wait::kYes);
  if (exchange.phase == Http2Exchange::Phase::kBody && exchange.fate.refused_head.empty() && !exchange.fate.malformed)
    return std::nullopt;
  return WhyNoResponse(end_, exchange.fate);
}

common::Result<ReadResult> Http2Connection::ReadBody(std::span<char> buffer, Wait wait) {
  Http2Exchange& exchange = *current_;
  if (buffer.empty()) return ReadResult::End();
  if (exchange.pending_offset < exchange.pending.size()) {
    const std::size_t n = std::min(buffer.size(), exchange.pending.size() - exchange.pending_offset);
    std::memcpy(buffer.data(), exchange.pending.data() + exchange.pending_offset, n);
    exchange.pending_offset += n;
    if (exchange.pending_offset == exchange.pending.size()) {
      exchange.pending.clear();
      exchange.pending_offset = 0;
    }
    return ReadResult::Bytes(n);
  }
  exchange.room = buffer;
  Progress progress = Progress::kMoved;
  while (exchange.room.size() == buffer.size() && !exchange.closed && !end_ && progress == Progress::kMoved) {
    progress = Pump(wait);
  }
  const std::size_t filled = buffer.size() - exchange.room.size();
  exchange.room = {};  // outside a read, DATA goes to `pending`
  if (filled > 0) return ReadResult::Bytes(filled);
  // A stream is whole only when it ended with END_STREAM and closed without an error.
  if (exchange.closed) {
    if (exchange.end_stream && exchange.fate.close_code == NGHTTP2_NO_ERROR && !exchange.fate.malformed)
      return ReadResult::End();
    return common::Error(WhyBodyEnded(exchange.fate));
  }
  if (end_) return common::Error(end_->cause);
  return ReadResult::WouldWait();
}

void Http2Connection::Abandon() {
  Http2Exchange& exchange = *current_;
  exchange.pending.clear();
  exchange.pending_offset = 0;
  if (exchange.closed || end_) return;
  // The session stays usable: only this stream ends, and whatever still comes for it is
  // dropped by the session as frames of a closed stream.
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, exchange.id, NGHTTP2_CANCEL);
  nghttp2_session_set_stream_user_data(session_.get(), exchange.id, nullptr);
  Flush();
  exchange.closed = true;
}

}  // namespace

common::Result<std::unique_ptr<Connection>> NewHttp2Connection(std::unique_ptr<Stream> stream) {
  auto connection = std::make_unique<Http2Connection>(std::move(stream));
  if (common::Error error = connection->Start()) return error;
  return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace http
