#include "platform/http/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <optional>
#include <utility>

#include "common/quote.h"
#include "platform/http/backoff.h"
#include "platform/http/dial.h"
#include "platform/http/gzip.h"
#include "platform/http/proxy.h"
#include "platform/http/trust_store.h"
#include "platform/http/url.h"

namespace http {
namespace {

constexpr int kMaxRequests = 10;
constexpr std::size_t kRedirectDrainLimit = 2048;
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr const char* kUserAgentHttp1 = "platform-http/1.1";
constexpr const char* kUserAgentHttp2 = "platform-http/2.0";

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The shared default client: one multi handle whose connection cache serves every request.
struct Client {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  ProxySettings proxies;  // from the environment as it was at the first request
};

Client& DefaultClient() {
  static Client client = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return Client{std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init()),
                  ProxySettings(ReadProxyEnvironment())};
  }();
  return client;
}

common::Error RequestError(const std::string& address, const std::string& cause) {
  return common::Error("Get " + common::Quote(address) + ": " + cause);
}

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

SlistPtr HeaderList(std::initializer_list<std::optional<std::string>> fields) {
  curl_slist* list = nullptr;
  for (const auto& field : fields) {
    if (field) list = curl_slist_append(list, field->c_str());
  }
  return SlistPtr(list);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One request and its answer on an easy handle of the shared client. The body arrives through
// libcurl's write callback in one of two ways: a pull, where each chunk is copied into the
// reader's buffer (what does not fit waits in `pending_`, and libcurl is paused until it is
// taken), or a push, where each chunk goes straight to a sink as it arrives.
class Transfer {
 public:
  struct Request {
    std::string url;  // as libcurl requests it: no credentials, no fragment
    std::optional<std::string> authorization;
    std::optional<std::string> referer;
    std::optional<Proxy> proxy;
    std::string host;  // of the address, brackets removed from an IPv6 literal
    std::uint16_t port = 0;
  };

  // A consumer of body chunks in push mode; false stops the transfer.
  class Sink {
   public:
    virtual bool Take(std::span<const char> chunk) = 0;

   protected:
    ~Sink() = default;
  };

  Transfer(Client& client, const Request& request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  struct Failure {
    std::string cause;
    bool resendable;  // the server cannot have acted on the request, so it may go again
  };
  // Drives the transfer until the final answer's headers are in.
  std::optional<Failure> AwaitHeaders();

  const HeaderCollector& answer() const { return answer_; }

  // Pull: copies the next bytes of the raw body into `buffer`; 0 at its end.
  common::Result<std::size_t> ReadRaw(std::span<char> buffer);
  // Push: hands every remaining raw chunk to `sink`. Returns the transfer's own error; a sink
  // that stopped it keeps its own account of why.
  common::Error PushRaw(Sink& sink);

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  static int OnConnected(void* self, char*, char*, int, int);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr*);
  static int OnSocketOptions(void*, curl_socket_t, curlsocktype);
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void*);

  template <typename Done>
  void DriveUntil(Done done);
  std::string Cause() const;
  bool HasPending() const { return pending_offset_ < pending_.size(); }
  std::size_t TakePending(std::span<char> buffer);

  CURLM* multi_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
  SlistPtr http1_fields_;
  SlistPtr http2_fields_;
  char error_text_[CURL_ERROR_SIZE] = {};
  HeaderCollector answer_;

  // Where new connections go (the proxy when there is one), dialled by us so that our time
  // limits hold; a fixed answer for the name keeps libcurl's own resolver out of it.
  std::string dial_host_;
  std::uint16_t dial_port_ = 0;
  SlistPtr resolve_entry_;
  std::optional<Clock::time_point> handshake_deadline_;

  // What an HTTP/2 exchange went through before its answer, as libcurl reports it in its
  // informational messages (libcurl has no other way to tell us).
  bool http2_ = false;
  long stream_id_ = 0;
  bool refused_ = false;             // the server refused the stream
  bool died_before_answer_ = false;  // libcurl wants to send again: nothing of an answer came
  bool goaway_unprocessed_ = false;  // the server is shutting down and never took this stream

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string failure_;  // our own account of a failure, preferred to libcurl's

  Sink* sink_ = nullptr;
  std::span<char> target_;
  std::size_t target_filled_ = 0;
  std::vector<char> pending_;
  std::size_t pending_offset_ = 0;
  bool paused_ = false;
};

Transfer::Transfer(Client& client, const Request& request)
    : multi_(client.multi.get()),
      easy_(curl_easy_init(), &curl_easy_cleanup),
      // Field order as sent: libcurl puts Host first, then these. "Accept:" removes the field
      // libcurl would add on its own.
      http1_fields_(HeaderList({"User-Agent: " + std::string(kUserAgentHttp1),
                                request.authorization ? std::optional("Authorization: " + *request.authorization) : std::nullopt,
                                request.referer ? std::optional("Referer: " + *request.referer) : std::nullopt,
                                "Accept-Encoding: gzip", "Accept:"})),
      http2_fields_(HeaderList({request.authorization ? std::optional("Authorization: " + *request.authorization) : std::nullopt,
                                request.referer ? std::optional("Referer: " + *request.referer) : std::nullopt,
                                "Accept-Encoding: gzip", "User-Agent: " + std::string(kUserAgentHttp2),
                                "Accept:"})) {
  CURL* easy = easy_.get();
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());

  dial_host_ = request.proxy ? request.proxy->host : request.host;
  dial_port_ = request.proxy ? request.proxy->port : request.port;
  resolve_entry_ = HeaderList({dial_host_ + ":" + std::to_string(dial_port_) + ":127.0.0.1"});
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_entry_.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocketOptions);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);

  // Fields go to the origin only, never to a proxy in a CONNECT request.
  curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, http1_fields_.get());
  // Coded bodies reach us as sent; gzip is decoded by the Body, other codings are kept.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   long{CURL_SSLVERSION_TLSv1_2} | (long{CURL_SSLVERSION_TLSv1_3} << 16));
  // No bundle of libcurl's own: the trust store is ours, installed by OnSslContext.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);


  // The proxy is ours to choose. An empty NOPROXY also stops libcurl from reading no_proxy.
  const std::string proxy = request.proxy ? ProxyAddressForCurl(*request.proxy) : "";
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (request.proxy && request.proxy->credentials) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxy->credentials->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxy->credentials->password.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  // Informational messages go to OnDebug only, until the answer's headers are in; nothing
  // reaches standard error.
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);

  curl_multi_add_handle(multi_, easy);
}

Transfer::~Transfer() {
  curl_multi_remove_handle(multi_, easy_.get());
  // easy_ goes before the field lists it points to: members are destroyed in reverse order,
  // so reset it explicitly here.
  easy_.reset();
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  static_cast<Transfer*>(self)->answer_.Feed(std::string_view(data, size * count));
  return size * count;
}

size_t Transfer::OnData(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (t.sink_ != nullptr) return t.sink_->Take(std::span(data, length)) ? length : 0;
  // libcurl keeps a chunk we refuse with a pause, and offers it again once unpaused.
  if (t.HasPending()) {
    t.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t room = t.target_.size() - t.target_filled_;
  const std::size_t direct = std::min(length, room);
  std::memcpy(t.target_.data() + t.target_filled_, data, direct);
  t.target_filled_ += direct;
  t.pending_.assign(data + direct, data + length);
  t.pending_offset_ = 0;
  return length;
}

// Called once the connection is up, before the request goes out: only now is it known whether
// ALPN chose HTTP/2, whose fields differ in order and User-Agent.
int Transfer::OnConnected(void* self, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(self);
  // libcurl sends again at once on its own after a refused stream or a dead reused connection;
  // over HTTP/2 such re-sends are ours to time, so its attempt stops here.
  if (t.http2_ && t.died_before_answer_) return CURL_PREREQFUNC_ABORT;
  curl_tlssessioninfo* tls = nullptr;
  bool http2 = false;
  if (curl_easy_getinfo(t.easy_.get(), CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
    http2 = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
  }
  t.http2_ = http2;
  curl_easy_setopt(t.easy_.get(), CURLOPT_HTTPHEADER,
                   http2 ? t.http2_fields_.get() : t.http1_fields_.get());
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr*) {
  auto& t = *static_cast<Transfer*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // No connection for an attempt of libcurl's own that OnConnected would stop anyway.
  if (t.http2_ && t.died_before_answer_) return CURL_SOCKET_BAD;
  auto connected = Dial(t.dial_host_, t.dial_port_);
  if (!connected.ok()) {
    t.failure_ = connected.error().message();
    return CURL_SOCKET_BAD;
  }
  // TLS handshakes (and a proxy's CONNECT answer) must follow within their own limit.
  t.handshake_deadline_ = Clock::now() + kHandshakeLimit;
  return connected.value();
}

int Transfer::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  if (type != CURLINFO_TEXT) return 0;
  auto& t = *static_cast<Transfer*>(self);
  const std::string text(data, size);
  long number = 0;
  if (std::sscanf(text.c_str(), "Using Stream ID: %ld", &number) == 1) {
    t.stream_id_ = number;
  } else if (text.find("REFUSED_STREAM") != std::string::npos) {
    t.refused_ = true;
  } else if (text.starts_with("Connection died, retrying")) {
    t.died_before_answer_ = true;
  } else if (const auto at = text.find("last_stream="); text.find("GOAWAY") != std::string::npos &&
                                                        at != std::string::npos) {
    t.goaway_unprocessed_ = std::strtol(text.c_str() + at + 12, nullptr, 10) < t.stream_id_;
  }
  return 0;
}

// The sockets we hand over are connected already, with their options set.
int Transfer::OnSocketOptions(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

CURLcode Transfer::OnSslContext(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SharedTrustStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

template <typename Done>
void Transfer::DriveUntil(Done done) {
  while (!finished_ && !done()) {
    int running = 0;
    if (const CURLMcode rc = curl_multi_perform(multi_, &running); rc != CURLM_OK) {
      finished_ = true;
      result_ = CURLE_FAILED_INIT;
      failure_ = curl_multi_strerror(rc);
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    if (finished_ || done()) return;
    int wait_ms = 1000;
    if (handshake_deadline_) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) {
        handshake_deadline_.reset();
      } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*handshake_deadline_ - Clock::now());
        if (left.count() <= 0) {
          finished_ = true;
          result_ = CURLE_OPERATION_TIMEDOUT;
          failure_ = "TLS handshake timeout";
          return;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      }
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
}

std::string Transfer::Cause() const {
  if (!failure_.empty()) return failure_;
  if (error_text_[0] != '\0') return error_text_;
  return curl_easy_strerror(result_);
}

std::optional<Transfer::Failure> Transfer::AwaitHeaders() {
  DriveUntil([this] { return answer_.complete(); });
  if (answer_.complete()) {
    curl_easy_setopt(easy_.get(), CURLOPT_VERBOSE, 0L);
    return std::nullopt;
  }
  if (result_ == CURLE_OK) return Failure{"server closed the connection without an answer", false};
  const std::string cause = Cause();
  const bool protocol_error_of_server = result_ == CURLE_HTTP2_STREAM && cause.find("PROTOCOL_ERROR") != std::string::npos;
  if (http2_ && refused_) return Failure{"server refused the stream (REFUSED_STREAM)", true};
  if (http2_ && died_before_answer_) return Failure{"connection lost before the answer", true};
  return Failure{cause, http2_ && (goaway_unprocessed_ || protocol_error_of_server)};
}

std::size_t Transfer::TakePending(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), pending_.size() - pending_offset_);
  std::memcpy(buffer.data(), pending_.data() + pending_offset_, n);
  pending_offset_ += n;
  return n;
}

common::Result<std::size_t> Transfer::ReadRaw(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  if (HasPending()) return TakePending(buffer);
  target_ = buffer;
  target_filled_ = 0;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
  DriveUntil([this] { return target_filled_ > 0 || HasPending(); });
  target_ = {};
  if (target_filled_ > 0) return target_filled_;
  if (HasPending()) return TakePending(buffer);
  if (result_ == CURLE_OK) return std::size_t{0};
  // A declared length or chunked body that stopped short.
  if (result_ == CURLE_PARTIAL_FILE) return common::Error("unexpected EOF");
  return common::Error(Cause());
}

common::Error Transfer::PushRaw(Sink& sink) {
  // Bytes that arrived with the headers, or in earlier pulls, go first.
  if (HasPending()) {
    const bool taken = sink.Take(std::span(pending_).subspan(pending_offset_));
    pending_.clear();
    pending_offset_ = 0;
    if (!taken) return {};
  }
  sink_ = &sink;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
  DriveUntil([] { return false; });
  sink_ = nullptr;
  if (result_ == CURLE_OK || result_ == CURLE_WRITE_ERROR) return {};
  if (result_ == CURLE_PARTIAL_FILE) return common::Error("unexpected EOF");
  return common::Error(Cause());
}

namespace {

bool IsGzip(const std::vector<Header>& headers) {
  const auto coding = FindHeader(headers, "Content-Encoding");
  return coding && EqualsIgnoringCase(*coding, "gzip");
}

// Decodes pushed chunks of a gzip body and writes the result on.
class GzipSink final : public Transfer::Sink {
 public:
  explicit GzipSink(io::Writer& to) : to_(to) {}

  bool Take(std::span<const char> chunk) override {
    std::span<char> out;
    do {
      out = buffer_;
      if ((error_ = decoder_.Decode(chunk, out))) return false;
      const std::size_t produced = buffer_.size() - out.size();
      if (produced > 0 && (error_ = to_.Write(std::span(buffer_.data(), produced)))) return false;
    } while (!chunk.empty() || out.empty());
    return true;
  }

  common::Error Finish() {
    if (error_) return std::move(error_);
    return decoder_.Finish();
  }

 private:
  io::Writer& to_;
  GzipDecoder decoder_;
  std::array<char, 64 * 1024> buffer_;
  common::Error error_;
};

class PlainSink final : public Transfer::Sink {
 public:
  explicit PlainSink(io::Writer& to) : to_(to) {}
  bool Take(std::span<const char> chunk) override { return !(error_ = to_.Write(chunk)); }
  common::Error Finish() { return std::move(error_); }

 private:
  io::Writer& to_;
  common::Error error_;
};

}  // namespace

struct Body::Decoding {
  GzipDecoder decoder;
  std::array<char, 32 * 1024> coded;
  std::span<const char> unread;
};

Body::Body(Transfer* transfer) : transfer_(transfer) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

common::Result<std::size_t> Body::Read(std::span<char> buffer) {
  if (!IsGzip(transfer_->answer().headers())) return transfer_->ReadRaw(buffer);
  if (buffer.empty()) return std::size_t{0};
  if (!decoding_) decoding_ = std::make_unique<Decoding>();
  Decoding& d = *decoding_;
  for (;;) {
    std::span<char> out = buffer;
    if (common::Error error = d.decoder.Decode(d.unread, out)) return error;
    if (out.size() < buffer.size()) return buffer.size() - out.size();
    auto n = transfer_->ReadRaw(d.coded);
    if (!n.ok()) return n.error();
    if (n.value() == 0) {
      if (common::Error error = d.decoder.Finish()) return error;
      return std::size_t{0};
    }
    d.unread = std::span(d.coded.data(), n.value());
  }
}

common::Error Body::WriteTo(io::Writer& to) {
  if (IsGzip(transfer_->answer().headers())) {
    GzipSink sink(to);
    common::Error transfer_error = transfer_->PushRaw(sink);
    if (common::Error sink_error = sink.Finish()) return sink_error;
    return transfer_error;
  }
  PlainSink sink(to);
  common::Error transfer_error = transfer_->PushRaw(sink);
  if (common::Error sink_error = sink.Finish()) return sink_error;
  return transfer_error;
}

Response::Response(std::unique_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)), body_(transfer_.get()) {}
Response::Response(Response&& other) noexcept = default;
Response& Response::operator=(Response&& other) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->answer().status(); }
const std::vector<Header>& Response::headers() const { return transfer_->answer().headers(); }

namespace {

// Reads and drops up to 2048 bytes of a redirect's body, when it declares no length or one
// that small, so that the connection may serve the next request.
void DrainRedirectBody(Transfer& transfer) {
  const auto length = FindHeader(transfer.answer().headers(), "Content-Length");
  if (length && (length->empty() || std::strtoull(std::string(*length).c_str(), nullptr, 10) > kRedirectDrainLimit)) {
    return;
  }
  std::array<char, kRedirectDrainLimit> sink;
  std::size_t drained = 0;
  while (drained < sink.size()) {
    auto n = transfer.ReadRaw(std::span(sink).subspan(drained));
    if (!n.ok() || n.value() == 0) return;
    drained += n.value();
  }
}

// Sends one request, again after a failure that left it untouched by the server (HTTP/2 only;
// libcurl itself sends again at once when a reused connection fails before any answer).
common::Result<std::unique_ptr<Transfer>> Send(Client& client, const Transfer::Request& plan) {
  for (int resend = 0;; ++resend) {
    auto transfer = std::make_unique<Transfer>(client, plan);
    auto failure = transfer->AwaitHeaders();
    if (!failure) return transfer;
    if (!failure->resendable || resend == kMaxResends) return common::Error(failure->cause);
    transfer.reset();
    static std::mt19937 random{std::random_device{}()};
    std::this_thread::sleep_for(ResendPause(resend, std::uniform_real_distribution<double>(0.0, 1.0)(random)));
  }
}

}  // namespace

common::Result<Response> Get(const std::string& url) {
  Client& client = DefaultClient();
  auto parsed = Url::Parse(url);
  if (!parsed.ok()) return RequestError(url, parsed.error().message());
  Url current = std::move(parsed.value());
  std::optional<std::string> referer;

  for (int request = 1;; ++request) {
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https") {
      return RequestError(current.Redacted(), "unsupported protocol scheme " + common::Quote(scheme));
    }
    const std::string host = current.host();
    auto proxy = client.proxies.Choose({scheme, host, static_cast<std::uint16_t>(current.port())});
    if (!proxy.ok()) return RequestError(current.Redacted(), proxy.error().message());

    std::string bare_host = host;
    if (bare_host.starts_with('[')) bare_host = bare_host.substr(1, bare_host.size() - 2);
    Transfer::Request plan{current.ForRequest(), std::nullopt, referer, std::move(proxy.value()),
                           bare_host, static_cast<std::uint16_t>(current.port())};
    if (current.has_credentials()) plan.authorization = "Basic " + Base64(current.user() + ":" + current.password());
    auto sent = Send(client, plan);
    if (!sent.ok()) return RequestError(current.Redacted(), sent.error().message());
    std::unique_ptr<Transfer> transfer = std::move(sent.value());

    const HeaderCollector& answer = transfer->answer();
    const auto location = FindHeader(answer.headers(), "Location");
    if (!IsRedirect(answer.status()) || !location || location->empty()) {
      return Response(std::move(transfer));
    }
    const std::string sent_location(*location);
    auto next = current.Resolve(sent_location);
    if (!next.ok()) {
      return RequestError(current.Redacted(), "failed to parse Location header " +
                                                  common::Quote(sent_location) + ": " +
                                                  next.error().message());
    }
    DrainRedirectBody(*transfer);
    transfer.reset();
    if (request == kMaxRequests) return RequestError(sent_location, "stopped after 10 redirects");
    referer = RefererFor(current, next.value());
    current = std::move(next.value());
  }
}

}  // namespace http
