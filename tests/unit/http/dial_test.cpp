#include "platform/http/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(AttemptDeadline, EqualSharesOfWhatIsLeftButAtLeastTheMinimum) {
  const http::Clock::time_point now{};
  struct Case {
    std::chrono::milliseconds remaining;
    int addresses_left;
    std::chrono::milliseconds share;
  };
  const Case cases[] = {
      {30s, 1, 30s}, {30s, 3, 10s}, {30s, 20, 2s}, {3s, 2, 2s}, {1500ms, 4, 1500ms}, {0ms, 1, 0ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::AttemptDeadline(now, now + c.remaining, c.addresses_left, 2s) - now, c.share)
        << c.remaining.count() << " ms for " << c.addresses_left;
  }
}

// A listening socket on a loopback address; `backlog` 0 with two pending connections makes
// every further connection attempt hang, as a host that drops packets would.
struct Listener {
  explicit Listener(int family, int backlog = 16) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    ok = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, backlog) == 0 &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  ~Listener() { close(fd); }
  int fd;
  bool ok;
  std::uint16_t port;
};

TEST(Dial, ConnectsToLiteralAddressesWithOurSocketOptions) {
  Listener v4(AF_INET);
  ASSERT_TRUE(v4.ok);
  auto connected = http::Dial("127.0.0.1", v4.port);
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  const int fd = connected.value().get();
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
  EXPECT_EQ(value, 1);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length);
  EXPECT_EQ(value, 1);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length);
  EXPECT_EQ(value, 30);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length);
  EXPECT_EQ(value, 30);

  Listener v6(AF_INET6);
  ASSERT_TRUE(v6.ok) << "this machine has no IPv6 loopback";
  auto connected6 = http::Dial("[::1]", v6.port);
  ASSERT_TRUE(connected6.ok()) << connected6.error().message();
}

TEST(Dial, ReportsRefusalTimeoutAndFailedLookup) {
  struct Family {
    int family;
    const char* host;   // as the caller writes it
    const char* shown;  // in the cause
  };
  for (const Family& f : {Family{AF_INET, "127.0.0.1", "127.0.0.1"}, Family{AF_INET6, "::1", "[::1]"}}) {
    SCOPED_TRACE(f.host);
    std::uint16_t closed_port;
    {
      Listener gone(f.family);
      ASSERT_TRUE(gone.ok);
      closed_port = gone.port;
    }
    auto refused = http::Dial(f.host, closed_port);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "dial tcp " + std::string(f.shown) + ":" + std::to_string(closed_port) + ": connect: connection refused");

    Listener full(f.family, 0);
    ASSERT_TRUE(full.ok);
    std::vector<common::UniqueFd> queued;
    for (int i = 0; i < 2; ++i) {
      auto c = http::Dial(f.host, full.port, {1s, 500ms, 300ms});
      if (c.ok()) queued.push_back(std::move(c.value()));
    }
    const auto start = http::Clock::now();
    auto timed_out = http::Dial(f.host, full.port, {1500ms, 500ms, 300ms});
    const auto took = http::Clock::now() - start;
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(),
              "dial tcp " + std::string(f.shown) + ":" + std::to_string(full.port) + ": i/o timeout");
    EXPECT_LT(took, 10s) << "the limit given did not apply";
  }

  auto lookup = http::Dial("no-such-host.invalid", 443, {3s, 2s, 300ms});
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u) << lookup.error().message();
}

// A socket that cannot be made is the socket call's failure, not a connection's.
TEST(Dial, ReportsASocketThatCannotBeMade) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit no_more = saved;
  no_more.rlim_cur = static_cast<rlim_t>(lowest_free);  // every descriptor below it is taken
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &no_more), 0);
  auto failed = http::Dial("127.0.0.1", listener.port);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(listener.port) + ": socket: too many open files");
}

}  // namespace
