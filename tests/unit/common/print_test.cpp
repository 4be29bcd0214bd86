#include "common/print.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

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
  EXPECT_EQ(CaptureStdout(
                [] { common::Println("Error downloading video:", common::Error("open video.mp4: is a directory")); }),
            "Error downloading video: open video.mp4: is a directory\n");
}

// Standard output as a pipe of one page, set up before the print, with a reader that starts
// draining only a moment after the print began, so the print meets the pipe as set up.
struct DeliveryCase {
  const char* name;
  bool non_blocking;
  bool filled;             // the pipe holds all it can take when the print starts
  std::size_t line_bytes;  // the printed operand; the newline comes on top
};

void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }

constexpr int kPipeBytes = 4096;

const DeliveryCase kDeliveryCases[] = {
    {"blocking", false, false, 40},
    {"non-blocking with room", true, false, 40},
    {"non-blocking filled to the brim", true, true, 40},
    {"non-blocking, line longer than the pipe", true, false, 3 * kPipeBytes},
};

// Writes into the non-blocking `fd` until it takes no more, and returns what it wrote.
std::string FillPipe(int fd) {
  std::string written;
  const std::string chunk(512, 'f');
  while (true) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n < 0) break;
    written.append(chunk, 0, static_cast<std::size_t>(n));
  }
  return written;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class DeliveryTest : public testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryTest, WholeLineArrives) {
  const DeliveryCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
  if (c.non_blocking) {
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  }
  const std::string before = c.filled ? FillPipe(fds[1]) : "";
  ASSERT_EQ(before.size(), c.filled ? kPipeBytes : 0u);
  const std::string line(c.line_bytes, 'x');

  // No assertion from here until standard output is back: its message would go into the pipe.
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    received = ReadToEnd(fds[0]);
  });
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  common::Println(line);
  dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader meets its end
  close(saved);
  reader.join();
  close(fds[0]);

  // Kilobytes of text: the size tells what went missing, the comparison that nothing changed.
  EXPECT_EQ(received.size(), before.size() + line.size() + 1);
  EXPECT_TRUE(received == before + line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Println, DeliveryTest, testing::ValuesIn(kDeliveryCases));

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

TEST(PrintlnDeathTest, ReaderLeavingWhileTheLineWaitsForRoomEndsByBrokenPipe) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) _exit(1);
        FillPipe(fds[1]);
        dup2(fds[1], STDOUT_FILENO);
        std::thread reader_leaves([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          close(fds[0]);
        });
        reader_leaves.detach();
        common::Println("waits for room that never comes");
        _exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
