#include "platform/http/stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/errno_text.h"
#include "platform/http/causes.h"

namespace http {

SocketStream::SocketStream(common::UniqueFd fd) : fd_(std::move(fd)) {}

void SocketStream::EndSending(Sending why, common::Error error) {
  sending_ = why;
  send_error_ = std::move(error);
  unsent_ = std::string();
  int arrived = 0;
  if (ioctl(fd_.get(), FIONREAD, &arrived) == 0 && arrived > 0) readable_left_ = static_cast<std::size_t>(arrived);
}

std::size_t SocketStream::SendNow(std::span<const char> data) {
  std::size_t sent = 0;
  while (sent < data.size() && sending_ == Sending::kOpen) {
    // MSG_NOSIGNAL: a peer that went away is an error to report, not a reason to die.
    const ssize_t n = send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      EndSending(Sending::kFailed, common::Error(CauseText<Cause::kSystem>(common::ErrnoText(error))));
    }
  }
  return sent;
}

void SocketStream::SendQueued() {
  if (!unsent_.empty()) unsent_.erase(0, SendNow(unsent_));
}

common::Error SocketStream::AwaitNetwork() {
  for (;;) {
    if (sending_ != Sending::kOpen) return {};
    int timeout = -1;
    if (deadline_) {
      const Clock::time_point now = Clock::now();
      if (now >= *deadline_) return common::Error(CauseText<Cause::kIoTimeout>());
      timeout = PollTimeoutUntil(*deadline_, now);
    }
    const bool sending = !unsent_.empty();
    pollfd p{fd_.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return common::Error(CauseText<Cause::kSystem>(common::ErrnoText(errno)));
    if (ready <= 0) continue;
    if (p.revents & POLLOUT) SendQueued();
    // Errors and hang-ups show in the next read.
    if ((p.revents & ~POLLOUT) || (sending && unsent_.empty())) return {};
  }
}

common::Result<ReadResult> SocketStream::Read(std::span<char> buffer, Wait wait) {
  // What the kernel refused before goes out as soon as it takes it, whether or not we would
  // ever wait: a reader that always finds input never reaches a wait.
  SendQueued();
  for (;;) {
    if (sending_ != Sending::kOpen) {
      if (readable_left_ == 0) return send_error_;
      buffer = buffer.first(std::min(buffer.size(), readable_left_));
    }
    const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      if (sending_ != Sending::kOpen) readable_left_ -= static_cast<std::size_t>(n);
      return ReadResult::Bytes(static_cast<std::size_t>(n));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return common::Error(CauseText<Cause::kSystem>(common::ErrnoText(errno)));
    if (sending_ != Sending::kOpen) return send_error_;
    if (wait == Wait::kNo) return ReadResult::WouldWait();
    if (common::Error error = AwaitNetwork()) return error;
  }
}

common::Error SocketStream::Write(std::span<const char> data) {
  // Bytes may overtake nothing: they go straight out only when nothing waits before them.
  SendQueued();
  if (unsent_.empty()) data = data.subspan(SendNow(data));
  if (sending_ != Sending::kOpen) return send_error_;
  if (data.size() > kMaxUnsent - unsent_.size()) {
    // The kernel takes nothing more and the queue is full: what was queued can no longer go
    // out whole, so nothing more goes out.
    EndSending(Sending::kPeerNotReading, common::Error(CauseText<Cause::kNotReading>()));
    return send_error_;
  }
  unsent_.append(data.data(), data.size());
  return {};
}

bool SocketStream::HasUnread() {
  // Readable means bytes, an end of stream or an error: any of them makes the connection unfit.
  if (sending_ != Sending::kOpen) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

}  // namespace http
