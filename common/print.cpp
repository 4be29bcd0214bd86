#include "common/print.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "common/write_all.h"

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

void WriteOrDie(int fd, std::string_view text) {
  // Any failure of these two streams but a broken pipe is ignored.
  if (WriteAll(fd, text) == EPIPE) DieOfBrokenPipe();
}

}  // namespace

void RestoreDefaultSigpipe() { signal(SIGPIPE, SIG_DFL); }

void WriteStdout(std::string_view text) { WriteOrDie(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteOrDie(STDERR_FILENO, text); }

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
