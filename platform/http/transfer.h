// Internal to the HTTP client: the libcurl side of one request, with the settings every request
// shares, our own connection dialling, and the two ways a body can leave.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/http/dial.h"
#include "platform/http/headers.h"
#include "platform/http/multi.h"
#include "platform/http/proxy.h"

namespace http {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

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
    // Called between rounds of network activity, so before every wait for more data: a sink
    // that gathers chunks passes them on here.
    virtual bool Flush() = 0;

   protected:
    ~Sink() = default;
  };

  Transfer(Multi& multi, const Request& request);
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
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self);
  SSL* OriginTls() const;  // the TLS session with the origin, if any

  template <typename Done>
  void DriveUntil(Done done);
  void CollectResult();
  curl_socket_t ReadAheadSocket() const;
  std::string Cause() const;
  bool HasPending() const { return pending_offset_ < pending_.size(); }
  std::size_t TakePending(std::span<char> buffer);

  Multi& multi_;
  bool read_ahead_ = false;  // OpenSSL may read many records at once
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
  SlistPtr http1_fields_;
  SlistPtr http2_fields_;
  char error_text_[CURL_ERROR_SIZE] = {};
  HeaderCollector answer_;
  std::string host_;  // of the origin, which its certificate must name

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

}  // namespace http
