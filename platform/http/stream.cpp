#include "platform/http/stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/errno_text.h"

namespace http {

SocketStream::SocketStream(common::UniqueFd fd) : fd_(std::move(fd)) {}

common::Error SocketStream::Wait(short events) {
  if (before_wait_ && !before_wait_()) return common::Error(kStoppedByCaller);
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      const Clock::time_point now = Clock::now();
      if (now >= *deadline_) {
        timed_out_ = true;
        return common::Error("i/o timeout");
      }
      timeout = PollTimeoutUntil(*deadline_, now);
    }
    pollfd p{fd_.get(), events, 0};
    const int ready = poll(&p, 1, timeout);
    if (ready > 0) return {};  // errors and hang-ups show in the next read or write
    if (ready < 0 && errno != EINTR) return common::Error(common::ErrnoText(errno));
  }
}

common::Result<std::size_t> SocketStream::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::Error(common::ErrnoText(errno));
    if (common::Error error = Wait(POLLIN)) return error;
  }
}

common::Error SocketStream::WriteAll(std::span<const char> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a reason to die.
    const ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::Error(common::ErrnoText(errno));
    if (common::Error error = Wait(POLLOUT)) return error;
  }
  return {};
}

}  // namespace http
