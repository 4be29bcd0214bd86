#include "common/write_all.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace common {
namespace {

// Waits until `fd` takes more data; 0, or the errno of a failed wait. A reader that went away
// shows as POLLERR, and the next write then meets EPIPE.
int WaitWritable(int fd) {
  pollfd writable = {.fd = fd, .events = POLLOUT, .revents = 0};
  while (poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return (writable.revents & POLLNVAL) != 0 ? EBADF : 0;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int failed = WaitWritable(fd)) return failed;
  }
  return 0;
}

}  // namespace common
