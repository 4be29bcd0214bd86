// TLS over any stream (OpenSSL's libssl): TLS 1.2 and 1.3 only, the server's certificate checked
// against our trust store and, inside the handshake, for the host we meant to reach.
//
// TLS can run over another TLS stream: an https proxy carries the origin's TLS inside its own.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/http/stream.h"

namespace http {

struct TlsPeer {
  std::string host;  // a name (sent as SNI, no trailing dot) or an IP address (no SNI)
  bool ip_literal = false;
  std::string_view alpn;  // the protocols offered, in ALPN wire form ("\x02h2\x08http/1.1")
};

class TlsStream;

// Sets OpenSSL up. OpenSSL registers its clean-up to run at exit when it is first used, and exit
// handlers run in reverse order: an object that holds TLS connections until exit must call this
// before it is built, so that it is torn down while OpenSSL is still whole.
void InitTls();

// Runs the handshake over `below`, which the result then owns, waiting as long as the stream
// below lets it (its socket's deadline bounds it). Failures name the cause in our own words
// ("x509: certificate signed by unknown authority", "tls: ...").
common::Result<std::unique_ptr<TlsStream>> TlsHandshake(std::unique_ptr<Stream> below, const TlsPeer& peer);

// After the handshake. A connection that ends without close_notify reads as the end of the
// stream when it ends between two records (many servers close that way after a whole response;
// the HTTP framing above judges whether the body was whole), and fails with "unexpected EOF"
// when it ends inside a record, whose cut-off bytes would otherwise vanish unnoticed.
//
// Records that libssl sends by itself during a read (KeyUpdate answers, alerts) go the way of
// every write: once the stream below has failed a write, they are dropped, as nothing can go
// out any more, and the read goes on with what had arrived.
class TlsStream final : public Stream {
 public:
  ~TlsStream() override;

  common::Result<ReadResult> Read(std::span<char> buffer, Wait wait) override;
  common::Error Write(std::span<const char> data) override;
  Sending sending() const override { return below_->sending(); }
  bool HasUnread() override;
  common::Error AwaitNetwork() override { return below_->AwaitNetwork(); }
  void SetDeadline(std::optional<Clock::time_point> deadline) override { below_->SetDeadline(deadline); }

  // The protocol the server chose by ALPN, empty when it chose none.
  std::string_view alpn() const;
  // HTTP/2 forbids renegotiation (RFC 9113, section 9.2.1): from now on a TLS 1.2 server that
  // asks for one is refused, and the read that meets its request fails.
  void ForbidRenegotiation();

 private:
  friend common::Result<std::unique_ptr<TlsStream>> TlsHandshake(std::unique_ptr<Stream>, const TlsPeer&);
  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  // Follows the record headers in the bytes read from below, to tell where records end.
  class RecordTracker {
   public:
    void Passed(std::span<const char> bytes);
    bool AtBoundary() const { return header_seen_ == 0 && body_left_ == 0; }

   private:
    static constexpr std::size_t kHeaderBytes = 5;  // type, version, length
    unsigned char header_[kHeaderBytes] = {};
    std::size_t header_seen_ = 0;
    std::size_t body_left_ = 0;
  };

  enum class Phase { kHandshake, kRead, kWrite };

  explicit TlsStream(std::unique_ptr<Stream> below);
  common::Error Failure(int rc, Phase phase);
  static void OnMessage(int write_p, int version, int content_type, const void* message, std::size_t length, SSL* ssl,
                        void* self);
  static int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* done);
  static int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* done);
  static long BioControl(BIO* bio, int command, long, void*);
  // The BIO method of the three above, made once and shared by every TlsStream.
  static BIO_METHOD* BioMethod();

  std::unique_ptr<Stream> below_;
  std::unique_ptr<SSL, SslFree> ssl_;
  Wait wait_ = Wait::kYes;  // of the read in progress, for the reads of the BIO below it
  RecordTracker records_;
  bool cut_record_ = false;               // the stream below ended inside a record
  bool renegotiation_requested_ = false;  // after ForbidRenegotiation
  common::Error below_error_;             // why a read of the stream below failed, as it said it
  common::Error send_error_;              // why a write to the stream below failed
};

}  // namespace http
