#include "platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include "platform/http/causes.h"
#include "platform/http/trust_store.h"

namespace http {
namespace {

// OpenSSL reads ahead as many records as fit here in one call to the stream below, instead of
// two reads (header, then body) per record of at most 16 KiB.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

// The one context of the process: versions, trust store and reading are the same for every
// connection; what differs (server name, ALPN) is set per connection.
SSL_CTX* SharedContext() {
  static SSL_CTX* const kContext = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    if (X509_STORE* store = SharedTrustStore()) SSL_CTX_set1_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A close without close_notify reads as the end of the stream: the HTTP framing above knows
    // whether the body was complete, and many servers close that way after a whole response.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
    return ctx;
  }();
  return kContext;
}

std::string VerifyFailure(long result, const TlsPeer& peer) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CauseText<Cause::kCertificateExpired>();
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return CauseText<Cause::kCertificateWrongHost>(peer.host);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return CauseText<Cause::kCertificateUnknownAuthority>();
    default: return CauseText<Cause::kCertificateNotAccepted>(std::to_string(result));
  }
}

// The names of TLS alerts (RFC 8446, section 6; RFC 5246, section 7.2), by number.
std::string_view AlertName(int alert) {
  static constexpr std::pair<int, std::string_view> kNames[] = {
      {0, "close_notify"},
      {10, "unexpected_message"},
      {20, "bad_record_mac"},
      {21, "decryption_failed"},
      {22, "record_overflow"},
      {30, "decompression_failure"},
      {40, "handshake_failure"},
      {41, "no_certificate"},
      {42, "bad_certificate"},
      {43, "unsupported_certificate"},
      {44, "certificate_revoked"},
      {45, "certificate_expired"},
      {46, "certificate_unknown"},
      {47, "illegal_parameter"},
      {48, "unknown_ca"},
      {49, "access_denied"},
      {50, "decode_error"},
      {51, "decrypt_error"},
      {60, "export_restriction"},
      {70, "protocol_version"},
      {71, "insufficient_security"},
      {80, "internal_error"},
      {86, "inappropriate_fallback"},
      {90, "user_canceled"},
      {100, "no_renegotiation"},
      {109, "missing_extension"},
      {110, "unsupported_extension"},
      {111, "certificate_unobtainable"},
      {112, "unrecognized_name"},
      {113, "bad_certificate_status_response"},
      {114, "bad_certificate_hash_value"},
      {115, "unknown_psk_identity"},
      {116, "certificate_required"},
      {120, "no_application_protocol"},
  };
  for (const auto& [number, name] : kNames) {
    if (number == alert) return name;
  }
  return "unknown";
}

// The cause of a failure that OpenSSL put on its error queue, in our words. Only a handshake
// can fail for want of a common version: the same alert later is the server's own doing.
std::string QueuedFailure(std::string_view phase, bool handshake) {
  const unsigned long error = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(error);
  if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
    switch (reason) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        if (handshake) return CauseText<Cause::kTlsNoCommonVersion>();
        break;
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG: return CauseText<Cause::kTlsNotTls>();
      default: break;
    }
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      const int alert = reason - SSL_AD_REASON_OFFSET;
      return CauseText<Cause::kTlsAlert>(std::to_string(alert), AlertName(alert), phase);
    }
  }
  return CauseText<Cause::kTlsFailed>(phase);
}

}  // namespace

BIO_METHOD* TlsStream::BioMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "http stream");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, &BioRead);
      BIO_meth_set_write_ex(m, &BioWrite);
      BIO_meth_set_ctrl(m, &BioControl);
    }
    return m;
  }();
  return kMethod;
}

void InitTls() { OPENSSL_init_ssl(0, nullptr); }

void TlsStream::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsStream::TlsStream(std::unique_ptr<Stream> below) : below_(std::move(below)) {}

// The SSL (and with it the BIO pointing at this object) goes first.
TlsStream::~TlsStream() { ssl_.reset(); }

void TlsStream::RecordTracker::Passed(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (body_left_ > 0) {
      const std::size_t n = std::min(body_left_, bytes.size());
      body_left_ -= n;
      bytes = bytes.subspan(n);
      continue;
    }
    header_[header_seen_++] = static_cast<unsigned char>(bytes.front());
    bytes = bytes.subspan(1);
    if (header_seen_ == kHeaderBytes) {
      body_left_ = std::size_t{header_[3]} << 8 | header_[4];
      header_seen_ = 0;
    }
  }
}

// The BIO under the SSL reads and writes the stream below. A read that would have to wait, when
// the caller asked not to, is a retry for OpenSSL, which then reports SSL_ERROR_WANT_READ.
int TlsStream::BioRead(BIO* bio, char* data, std::size_t size, std::size_t* done) {
  auto& self = *static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = self.below_->Read(std::span(data, size), self.wait_);
  if (!n.ok()) {
    self.below_error_ = n.error();
    return 0;
  }
  if (n.value().would_wait) {
    BIO_set_retry_read(bio);
    return 0;
  }
  if (n.value().at_end()) {
    // Not an end of stream for OpenSSL when it cuts a record: then an error of ours.
    if (self.records_.AtBoundary()) {
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    } else {
      self.cut_record_ = true;
    }
    return 0;
  }
  self.records_.Passed(std::span(data, n.value().bytes));
  *done = n.value().bytes;
  return 1;
}

// Every write is taken whole. Once the stream below has failed one, nothing can go out any more,
// and what libssl still writes is dropped: libssl then goes on reading what had arrived (a
// write error would end the read that made it answer a KeyUpdate, say), and Write reports the
// failure to whoever wanted to send.
int TlsStream::BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
  auto& self = *static_cast<TlsStream*>(BIO_get_data(bio));
  if (!self.send_error_) {
    if (common::Error error = self.below_->Write(std::span(data, size))) self.send_error_ = std::move(error);
  }
  *done = size;
  return 1;
}

long TlsStream::BioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // every write went out whole
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
  }
}

common::Result<std::unique_ptr<TlsStream>> TlsHandshake(std::unique_ptr<Stream> below, const TlsPeer& peer) {
  SSL_CTX* context = SharedContext();
  BIO_METHOD* method = TlsStream::BioMethod();
  if (context == nullptr || method == nullptr) return common::Error(CauseText<Cause::kTlsOutOfMemory>());
  std::unique_ptr<TlsStream> tls(new TlsStream(std::move(below)));
  tls->ssl_.reset(SSL_new(context));
  BIO* bio = BIO_new(method);
  if (!tls->ssl_ || bio == nullptr) {
    BIO_free(bio);
    return common::Error(CauseText<Cause::kTlsOutOfMemory>());
  }
  BIO_set_data(bio, tls.get());
  BIO_set_init(bio, 1);
  SSL* ssl = tls->ssl_.get();
  SSL_set_bio(ssl, bio, bio);

  // The name check runs inside the handshake, against subject alternative names only: a name
  // that stands only in the subject does not count, as in browsers.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const bool named = peer.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, peer.host.c_str()) == 1
                                     : X509_VERIFY_PARAM_set1_host(param, peer.host.c_str(), 0) == 1 &&
                                           SSL_set_tlsext_host_name(ssl, peer.host.c_str()) == 1;
  if (!named) return common::Error(CauseText<Cause::kTlsInvalidServerName>(peer.host));
  if (!peer.alpn.empty() && SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(peer.alpn.data()),
                                                static_cast<unsigned>(peer.alpn.size())) != 0) {
    return common::Error(CauseText<Cause::kTlsOutOfMemory>());
  }

  ERR_clear_error();
  const int rc = SSL_connect(ssl);
  if (rc == 1) return tls;
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) return common::Error(VerifyFailure(verified, peer));
  return tls->Failure(rc, TlsStream::Phase::kHandshake);
}

common::Error TlsStream::Failure(int rc, TlsStream::Phase phase) {
  const int kind = SSL_get_error(ssl_.get(), rc);
  if (below_error_) return std::move(below_error_);
  if (phase == Phase::kHandshake && send_error_) return std::move(send_error_);
  static constexpr std::string_view kPhaseNames[] = {"handshake", "read", "write"};
  const std::string_view name = kPhaseNames[static_cast<int>(phase)];
  if (kind == SSL_ERROR_SSL) return common::Error(QueuedFailure(name, phase == Phase::kHandshake));
  if (phase == Phase::kHandshake) return common::Error(CauseText<Cause::kTlsClosedInHandshake>());
  return common::Error(CauseText<Cause::kTlsFailed>(name));
}

// libssl reports every protocol message it receives here. In TLS 1.2 a server asks to
// renegotiate with a HelloRequest; TLS 1.3 has none.
void TlsStream::OnMessage(int write_p, int, int content_type, const void* message, std::size_t length, SSL*,
                          void* self) {
  if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && length > 0 &&
      *static_cast<const unsigned char*>(message) == SSL3_MT_HELLO_REQUEST) {
    static_cast<TlsStream*>(self)->renegotiation_requested_ = true;
  }
}

void TlsStream::ForbidRenegotiation() {
  // libssl then answers a HelloRequest with a no_renegotiation warning instead of a new
  // handshake; OnMessage tells the read that one came.
  SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_set_msg_callback(ssl_.get(), &OnMessage);
  SSL_set_msg_callback_arg(ssl_.get(), this);
}

common::Result<ReadResult> TlsStream::Read(std::span<char> buffer, Wait wait) {
  wait_ = wait;
  ERR_clear_error();
  std::size_t n = 0;
  const int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
  wait_ = Wait::kYes;
  if (renegotiation_requested_) return common::Error(CauseText<Cause::kTlsRenegotiation>());
  if (rc == 1) return ReadResult::Bytes(n);
  if (cut_record_) return common::Error(CauseText<Cause::kUnexpectedEof>());
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_ZERO_RETURN: return ReadResult::End();
    case SSL_ERROR_WANT_READ:
      if (wait == Wait::kNo && !below_error_) return ReadResult::WouldWait();
      break;
    default: break;
  }
  return Failure(rc, Phase::kRead);
}

common::Error TlsStream::Write(std::span<const char> data) {
  if (send_error_) return send_error_;
  if (data.empty()) return {};
  ERR_clear_error();
  std::size_t n = 0;
  // The BIO takes every write whole, so SSL_write never has to be retried.
  const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
  if (rc != 1) return Failure(rc, Phase::kWrite);
  return send_error_;
}

bool TlsStream::HasUnread() {
  // SSL_has_pending also counts a record that has only partly arrived.
  return SSL_has_pending(ssl_.get()) == 1 || below_->HasUnread();
}

std::string_view TlsStream::alpn() const {
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
  return {reinterpret_cast<const char*>(protocol), length};
}

}  // namespace http
