#include "platform/http/stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

namespace {

// A connected pair: our SocketStream on one end (non-blocking), the peer's descriptor on the
// other, with small kernel buffers so that what the peer leaves unread soon waits with us.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ours = std::make_unique<http::SocketStream>(common::UniqueFd(fds[0]));
    peer = common::UniqueFd(fds[1]);
  }
  // Reads all the peer has been sent so far; returns how many bytes that was.
  std::size_t PeerReads() {
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t n; (n = recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      total += static_cast<std::size_t>(n);
    return total;
  }

  std::unique_ptr<http::SocketStream> ours;
  common::UniqueFd peer;
};

// Writes `chunk` until a write fails or `limit` bytes were accepted; returns how many were.
std::size_t WriteUntilRefused(http::Stream& stream, std::size_t limit, common::Error& error) {
  const std::string chunk(1000, 'x');
  std::size_t accepted = 0;
  while (accepted < limit) {
    if ((error = stream.Write(chunk))) break;
    accepted += chunk.size();
  }
  return accepted;
}

TEST(SocketStream, AQueueThePeerNeverReadsIsBoundedAndEndsTheConnection) {
  SocketPair pair;
  common::Error error;
  const std::size_t accepted = WriteUntilRefused(*pair.ours, 64 << 20, error);
  ASSERT_TRUE(error) << "64 MiB taken by a peer that reads nothing";
  EXPECT_EQ(error.message(), http::kNotReading);
  // The queue took its bound; the kernel's buffers, kept small here, hold the little beyond it.
  EXPECT_GE(accepted, http::SocketStream::kMaxUnsent);
  EXPECT_LE(accepted, http::SocketStream::kMaxUnsent + (1 << 20));
  // The connection is over: no later write or wait succeeds, and the peer never sees a byte out
  // of order, since nothing more is sent.
  EXPECT_TRUE(pair.ours->Write("more"));
  EXPECT_TRUE(pair.ours->AwaitNetwork());
}

TEST(SocketStream, AQueueThePeerReadsDrainsAndTakesMore) {
  SocketPair pair;
  common::Error error;
  // Half the bound waits with us; the peer reads, so it all goes out during the waits.
  std::size_t accepted = WriteUntilRefused(*pair.ours, http::SocketStream::kMaxUnsent / 2, error);
  ASSERT_FALSE(error) << error.message();
  std::size_t received = 0;
  std::thread reader([&] {
    while (received < accepted) {
      pollfd p{pair.peer.get(), POLLIN, 0};
      if (poll(&p, 1, 10'000) <= 0) return;
      received += pair.PeerReads();
    }
  });
  error = pair.ours->AwaitNetwork();
  reader.join();
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(received, accepted);
  // Drained, the queue takes as much again: the bound is on what waits, not on what was sent.
  WriteUntilRefused(*pair.ours, http::SocketStream::kMaxUnsent / 2, error);
  EXPECT_FALSE(error) << error.message();
}

}  // namespace
