#include "common/print.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Runs `print` with standard output sent into a pipe, and returns what reached it.
template <typename F>
std::string CaptureStdout(F print) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  print();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(Println, OperandForms) {
  const std::vector<std::string> list = {"./kindler", "sleep", "60"};
  const std::vector<std::string> empty;
  const std::vector<std::string> odd = {"a b", "", "c"};
  EXPECT_EQ(CaptureStdout([] { common::Println("Video downloaded successfully!"); }),
            "Video downloaded successfully!\n");
  EXPECT_EQ(CaptureStdout([&] { common::Println(list); }), "[./kindler sleep 60]\n");
  EXPECT_EQ(CaptureStdout([&] { common::Println(empty); }), "[]\n");
  EXPECT_EQ(CaptureStdout([&] { common::Println(odd); }), "[a b  c]\n");
  EXPECT_EQ(CaptureStdout([] { common::Println(3); }), "3\n");
  EXPECT_EQ(CaptureStdout([] { common::Println(std::size_t{42}); }), "42\n");
  EXPECT_EQ(CaptureStdout([] {
              common::Println("Error downloading video:", common::Error("open video.mp4: is a directory"));
            }),
            "Error downloading video: open video.mp4: is a directory\n");
}

TEST(PrintlnDeathTest, IgnoresAFailedWriteThatIsNotABrokenPipe) {
  EXPECT_EXIT(
      {
        const int read_only = open("/dev/null", O_RDONLY);
        dup2(read_only, STDOUT_FILENO);  // writes now fail with EBADF
        common::Println("lost");
        _exit(7);
      },
      testing::ExitedWithCode(7), "");
}

TEST(PrintlnDeathTest, BrokenPipeEndsTheProgramEvenWithSigpipeIgnoredAndBlocked) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
        int fds[2];
        if (pipe(fds) != 0) _exit(1);
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        common::Println("nobody reads this");
        _exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
