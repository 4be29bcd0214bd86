#include "platform/http/stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>

#include "platform/http/causes.h"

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
    error = stream.Write(chunk);
    if (error) break;
    accepted += chunk.size();
  }
  return accepted;
}

TEST(SocketStream, AQueueThePeerNeverReadsIsBoundedAndEndsTheConnection) {
  SocketPair pair;
  common::Error error;
  const std::size_t accepted = WriteUntilRefused(*pair.ours, 64 << 20, error);
  ASSERT_TRUE(error) << "64 MiB taken by a peer that reads nothing";
  EXPECT_EQ(error.message(), http::CauseText<http::Cause::kNotReading>());
  // The queue took its bound; the kernel's buffers, kept small here, hold the little beyond it.
  EXPECT_GE(accepted, http::SocketStream::kMaxUnsent);
  EXPECT_LE(accepted, http::SocketStream::kMaxUnsent + (1 << 20));
  // The sending is over: no later write succeeds, so the peer never sees a byte out of order;
  // and with nothing sent to us, a read has nothing left and fails the same way, without waiting.
  EXPECT_EQ(pair.ours->sending(), http::Sending::kPeerNotReading);
  EXPECT_TRUE(pair.ours->Write("more"));
  EXPECT_FALSE(pair.ours->AwaitNetwork());
  char buffer[16];
  auto read = pair.ours->Read(buffer, http::Wait::kYes);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), http::CauseText<http::Cause::kNotReading>());
}

// Reads all `stream` gives until it fails; returns the bytes and the error.
std::pair<std::string, std::string> ReadToFailure(http::Stream& stream) {
  std::string got;
  char buffer[1000];
  for (;;) {
    auto n = stream.Read(buffer, http::Wait::kYes);
    if (!n.ok()) return {got, n.error().message()};
    if (n.value().at_end()) return {got, "end of stream"};
    got.append(buffer, n.value().bytes);
  }
}

TEST(SocketStream, AFailedWriteEndsTheSendingButWhatHadArrivedIsStillRead) {
  // The peer's whole answer is with us when a write of ours fails: first because the peer reads
  // nothing, then because it has gone.
  for (const bool peer_gone : {false, true}) {
    SCOPED_TRACE(peer_gone ? "peer gone" : "peer not reading");
    SocketPair pair;
    const std::string answer(3500, 'a');
    ASSERT_EQ(send(pair.peer.get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    common::Error error;
    if (peer_gone) {
      pair.peer = common::UniqueFd();
      error = pair.ours->Write("request");
    } else {
      WriteUntilRefused(*pair.ours, 64 << 20, error);
      // What the peer sends after our sending ended is not part of what we owe it a read of.
      ASSERT_EQ(send(pair.peer.get(), "late", 4, 0), 4);
    }
    ASSERT_TRUE(error);
    const auto [got, why] = ReadToFailure(*pair.ours);
    EXPECT_EQ(got, answer);
    EXPECT_EQ(why, error.message());
  }
}

TEST(SocketStream, WhatTheKernelRefusedGoesOutBeforeEveryReadNotOnlyInWaits) {
  // A reader that always finds input never waits: the queue must drain all the same, or a peer
  // that reads slowly would see our queue fill up and be taken for one that never reads.
  SocketPair pair;
  common::Error error;
  const std::size_t accepted = WriteUntilRefused(*pair.ours, http::SocketStream::kMaxUnsent / 2, error);
  ASSERT_FALSE(error) << error.message();
  std::size_t received = 0;
  char buffer[100];
  for (int round = 0; round < 100000 && received < accepted; ++round) {
    received += pair.PeerReads();
    ASSERT_EQ(send(pair.peer.get(), "x", 1, 0), 1);
    auto n = pair.ours->Read(buffer, http::Wait::kNo);
    ASSERT_TRUE(n.ok() && n.value().bytes == 1);
  }
  EXPECT_EQ(received, accepted);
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
