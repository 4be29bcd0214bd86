#include "platform/http/transfer.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/http/trust_store.h"

namespace http {
namespace {

constexpr long kReceiveBufferSize = 256 * 1024;
constexpr std::size_t kReadAheadBufferSize = 256 * 1024;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr const char* kUserAgentHttp1 = "platform-http/1.1";
constexpr const char* kUserAgentHttp2 = "platform-http/2.0";
constexpr long kTlsVersions = long{CURL_SSLVERSION_TLSv1_2} | (long{CURL_SSLVERSION_TLSv1_3} << 16);

// libcurl accepts a certificate whose only name for the host is its subject's common name; we
// require a subject alternative name (or IP address) that matches, as browsers do.
bool CertificateNamesHost(SSL* ssl, const std::string& host) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return false;
  in6_addr ignored;
  const bool is_address = inet_pton(AF_INET, host.c_str(), &ignored) == 1 ||
                          inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
  if (is_address) return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
  return X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

SlistPtr HeaderList(std::initializer_list<std::optional<std::string>> fields) {
  curl_slist* list = nullptr;
  for (const auto& field : fields) {
    if (field) list = curl_slist_append(list, field->c_str());
  }
  return SlistPtr(list);
}

// The request's fields for the protocol ALPN chose, in the order they are sent: libcurl puts
// Host first (HTTP/1.1) or the pseudo-headers (HTTP/2), then these. "Accept:" removes the field
// libcurl would add on its own.
SlistPtr RequestFields(const Transfer::Request& request, bool http2) {
  std::optional<std::string> authorization;
  std::optional<std::string> referer;
  if (request.authorization) authorization = "Authorization: " + *request.authorization;
  if (request.referer) referer = "Referer: " + *request.referer;
  if (http2) {
    return HeaderList({authorization, referer, "Accept-Encoding: gzip",
                       "User-Agent: " + std::string(kUserAgentHttp2), "Accept:"});
  }
  return HeaderList({"User-Agent: " + std::string(kUserAgentHttp1), authorization, referer,
                     "Accept-Encoding: gzip", "Accept:"});
}

}  // namespace

Transfer::Transfer(Multi& multi, const Request& request)
    : multi_(multi),
      easy_(curl_easy_init(), &curl_easy_cleanup),
      http1_fields_(RequestFields(request, false)),
      http2_fields_(RequestFields(request, true)) {
  CURL* easy = easy_.get();
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());

  host_ = request.host;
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
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, kTlsVersions);
  // No bundle of libcurl's own: the trust store is ours, installed by OnSslContext for the
  // origin and for an https proxy alike.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, kTlsVersions);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  read_ahead_ = !(request.proxy && request.proxy->scheme == ProxyScheme::https);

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

  curl_multi_add_handle(multi_.get(), easy);
}

Transfer::~Transfer() {
  curl_multi_remove_handle(multi_.get(), easy_.get());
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
  if (direct > 0) {  // no target at all while the headers are awaited
    std::memcpy(t.target_.data() + t.target_filled_, data, direct);
    t.target_filled_ += direct;
  }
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
  bool http2 = false;
  if (SSL* ssl = t.OriginTls()) {
    if (!CertificateNamesHost(ssl, t.host_)) {
      t.failure_ = "x509: certificate is not valid for " + t.host_ +
                   " (a name only in the subject, without a subject alternative name, does not count)";
      return CURL_PREREQFUNC_ABORT;
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    http2 = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
  }
  t.http2_ = http2;
  curl_easy_setopt(t.easy_.get(), CURLOPT_HTTPHEADER,
                   http2 ? t.http2_fields_.get() : t.http1_fields_.get());
  return CURL_PREREQFUNC_OK;
}

SSL* Transfer::OriginTls() const {
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
      tls->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(tls->internals);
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

CURLcode Transfer::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SharedTrustStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(ctx, store);
  // Reading many TLS records per system call instead of two calls per record. What OpenSSL
  // reads ahead is invisible to poll, so DriveUntil announces it itself; with TLS to a proxy
  // as well, the layers would hide it from each other, so that case keeps the default.
  if (static_cast<Transfer*>(self)->read_ahead_) {
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBufferSize);
  }
  return CURLE_OK;
}

template <typename Done>
void Transfer::DriveUntil(Done done) {
  for (;;) {
    CollectResult();
    if (finished_ || done()) return;
    Clock::time_point wake_by = Clock::now() + std::chrono::seconds(1);
    if (handshake_deadline_) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) {
        handshake_deadline_.reset();
      } else if (Clock::now() >= *handshake_deadline_) {
        finished_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
        failure_ = "TLS handshake timeout";
        return;
      } else {
        wake_by = std::min(wake_by, *handshake_deadline_);
      }
    }
    multi_.Step(wake_by, ReadAheadSocket());
  }
}

void Transfer::CollectResult() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
      finished_ = true;
      result_ = message->data.result;
    }
  }
}

// The connection's socket when OpenSSL holds data it read ahead that libcurl has not taken.
curl_socket_t Transfer::ReadAheadSocket() const {
  if (!read_ahead_ || paused_ || !answer_.complete()) return CURL_SOCKET_BAD;
  SSL* ssl = OriginTls();
  if (ssl == nullptr || SSL_has_pending(ssl) == 0) return CURL_SOCKET_BAD;
  return multi_.SocketOf(easy_.get());
}

std::string Transfer::Cause() const {
  if (!failure_.empty()) return failure_;
  if (error_text_[0] != '\0') return error_text_;
  return curl_easy_strerror(result_);
}

std::optional<Transfer::Failure> Transfer::AwaitHeaders() {
  DriveUntil([this] { return answer_.complete(); });
  if (answer_.complete()) {
    // The messages were only needed to judge a failure before the answer.
    curl_easy_setopt(easy_.get(), CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy_.get(), CURLOPT_DEBUGFUNCTION, nullptr);
    return std::nullopt;
  }
  if (result_ == CURLE_OK) return Failure{"server closed the connection without an answer", false};
  // libcurl turns away an over-long header block as if memory had run out.
  if (result_ == CURLE_OUT_OF_MEMORY) return Failure{"server response headers too large", false};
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
  DriveUntil([&sink] { return !sink.Flush(); });
  sink_ = nullptr;
  if (result_ == CURLE_OK || result_ == CURLE_WRITE_ERROR) return {};
  if (result_ == CURLE_PARTIAL_FILE) return common::Error("unexpected EOF");
  return common::Error(Cause());
}

}  // namespace http
