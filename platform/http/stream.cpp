#include "platform/http/stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/errno_text.h"

namespace http {

SocketStream::SocketStream(common::UniqueFd fd) : fd_(std::move(fd)) {}

std::size_t SocketStream::SendNow(std::span<const char> data) {
  std::size_t sent = 0;
  while (sent < data.size() && !send_error_) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a reason to die.
    const ssize_t n = send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      send_error_ = common::Error(common::ErrnoText(errno));
    }
  }
  return sent;
}

common::Error SocketStream::SendSome() {
  unsent_.erase(0, SendNow(unsent_));
  return send_error_;
}

common::Error SocketStream::AwaitNetwork() {
  if (send_error_) return send_error_;
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      const Clock::time_point now = Clock::now();
      if (now >= *deadline_) return common::Error("i/o timeout");
      timeout = PollTimeoutUntil(*deadline_, now);
    }
    const bool sending = !unsent_.empty();
    pollfd p{fd_.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return common::Error(common::ErrnoText(errno));
    if (ready <= 0) continue;
    if (p.revents & POLLOUT) {
      if (common::Error error = SendSome()) return error;
    }
    // Errors and hang-ups show in the next read.
    if ((p.revents & ~POLLOUT) || (sending && unsent_.empty())) return {};
  }
}

common::Result<ReadResult> SocketStream::Read(std::span<char> buffer, Wait wait) {
  for (;;) {
    const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return ReadResult::Bytes(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return common::Error(common::ErrnoText(errno));
    if (wait == Wait::kNo) return ReadResult::WouldWait();
    if (common::Error error = AwaitNetwork()) return error;
  }
}

common::Error SocketStream::Write(std::span<const char> data) {
  if (send_error_) return send_error_;
  // Bytes may overtake nothing: they go straight out only when nothing waits before them.
  if (unsent_.empty()) data = data.subspan(SendNow(data));
  if (send_error_) return send_error_;
  if (data.size() > kMaxUnsent - unsent_.size()) {
    // The connection is over: what was queued can no longer go out whole.
    send_error_ = common::Error(kNotReading);
    return send_error_;
  }
  unsent_.append(data.data(), data.size());
  return {};
}

bool SocketStream::HasUnread() {
  // Readable means bytes, an end of stream or an error: any of them makes the connection unfit.
  pollfd p{fd_.get(), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

}  // namespace http
