#include "common/print.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace common {
namespace {

[[noreturn]] void DieOfBrokenPipe() {
  // The write already raised SIGPIPE, but it may have been ignored or blocked when we started.
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // not reached: the default action ends the process
}

// Waits until `fd` takes more data. A parent may hand us a non-blocking stream (a pipe whose
// reader is slower than we are) and the line must not be lost to a full pipe. False when the
// wait itself fails, which counts as a failed write.
bool WaitWritable(int fd) {
  pollfd writable = {.fd = fd, .events = POLLOUT, .revents = 0};
  while (poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // A reader that went away shows as POLLERR; the next write then meets EPIPE.
  return (writable.revents & POLLNVAL) == 0;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) DieOfBrokenPipe();
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd)) continue;
      return;  // any other failure of these two streams is ignored
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void RestoreDefaultSigpipe() { signal(SIGPIPE, SIG_DFL); }

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void AppendOperand(std::string& line, std::string_view text) { line += text; }

void AppendOperand(std::string& line, const std::vector<std::string>& list) {
  line += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) line += ' ';
    line += list[i];
  }
  line += ']';
}

void AppendOperand(std::string& line, const Error& error) { line += error.message(); }

}  // namespace common
