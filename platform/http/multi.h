// The shared libcurl multi handle, driven by socket events: we wait on the sockets libcurl
// names and tell it which are ready. Driving it this way, rather than with curl_multi_perform,
// lets us also say "readable" for a connection whose data OpenSSL has already read ahead into
// its own buffer, which no socket event would ever announce.
#pragma once

#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http/clock.h"

namespace http {

class Multi {
 public:
  Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  CURLM* get() const { return handle_.get(); }

  // One round: lets libcurl act on `readable_now` at once if given; otherwise on the sockets
  // that become ready or its timer that falls due, waiting no later than `wake_by`.
  void Step(Clock::time_point wake_by, curl_socket_t readable_now = CURL_SOCKET_BAD);

  // The socket libcurl watches for `easy`, if any.
  curl_socket_t SocketOf(CURL* easy) const;

 private:
  struct Watch {
    CURL* easy;
    curl_socket_t socket;
    int what;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  };
  struct Deleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };

  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void*);
  static int OnTimer(CURLM*, long timeout_ms, void* self);
  void Act(curl_socket_t socket, int events);

  std::unique_ptr<CURLM, Deleter> handle_;
  std::vector<Watch> watches_;
  std::optional<Clock::time_point> timer_;
  std::vector<pollfd> polled_;
};

}  // namespace http
