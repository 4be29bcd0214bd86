#include "platform/http/dial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/errno_text.h"
#include "platform/http/causes.h"
#include "platform/http/ip_address.h"

namespace http {
namespace {

using std::chrono::milliseconds;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

std::string AddressText(const Address& a, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = "?";
  const void* raw = a.family() == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr);
  inet_ntop(a.family(), raw, text, sizeof text);
  return JoinHostPort(text, port);
}

std::optional<Address> NumericAddress(std::string_view host, std::uint16_t port) {
  const std::optional<IpAddress> ip = ParseIpAddress(host);
  if (!ip) return std::nullopt;
  Address a;
  if (ip->v6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, ip->bytes.data(), sizeof v6.sin6_addr);
    a.length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, ip->bytes.data(), sizeof v4.sin_addr);
    a.length = sizeof v4;
  }
  return a;
}

// A lookup that outlived its deadline still runs on glibc's helper thread and will write into
// its request block, so the block must outlive it: it is parked here rather than freed.
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};
std::vector<std::unique_ptr<Lookup>>& AbandonedLookups() {
  static std::vector<std::unique_ptr<Lookup>> abandoned;
  return abandoned;
}

// The cause of a failed lookup, in our own words rather than gai_strerror's. EAI_SYSTEM names no
// cause we could give: the lookup ran on glibc's helper thread, and errno here is not its errno.
std::string LookupFailure(int rc, const std::string& host) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA: return CauseText<Cause::kLookupNoSuchHost>(host);
    case EAI_AGAIN: return CauseText<Cause::kLookupServersFailed>(host);
    case EAI_MEMORY: return CauseText<Cause::kLookupOutOfMemory>(host);
    default: return CauseText<Cause::kLookupFailed>(host);
  }
}

common::Result<std::vector<Address>> Resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  if (auto numeric = NumericAddress(host, port)) return std::vector<Address>{*numeric};

  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
    return common::Error(CauseText<Cause::kLookupNotStarted>(host));
  }
  int rc;
  while ((rc = gai_error(&lookup->request)) == EAI_INPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    const gaicb* pending[] = {&lookup->request};
    gai_suspend(pending, 1, &wait);
  }
  if (rc == EAI_INPROGRESS) {
    if (gai_cancel(&lookup->request) != EAI_CANCELED) AbandonedLookups().push_back(std::move(lookup));
    return common::Error(CauseText<Cause::kLookupTimeout>(host));
  }
  if (rc != 0) return common::Error(LookupFailure(rc, host));
  std::vector<Address> addresses;
  for (const addrinfo* ai = lookup->request.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    addresses.push_back(a);
  }
  freeaddrinfo(lookup->request.ar_result);
  if (addresses.empty()) return common::Error(CauseText<Cause::kLookupNoSuchHost>(host));
  return addresses;
}

void SetSocketOptions(int fd) {
  const int on = 1;
  const int idle_seconds = 30;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_seconds, sizeof idle_seconds);
  // What we send is small (requests, acknowledgements, TLS's answers). A send buffer that the
  // kernel grows by itself would hold megabytes of answers for a server that reads none of them
  // before our own bounded queue could tell; a fixed one makes that verdict soon and certain.
  const int send_buffer = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

// Tries a list of addresses one after another, each within its share of the time.
class SerialDialer {
 public:
  SerialDialer(std::vector<Address> addresses, std::uint16_t port, Clock::time_point start_at)
      : addresses_(std::move(addresses)), port_(port), start_at_(start_at) {}
  bool finished() const { return next_ >= addresses_.size() && !fd_; }
  int fd() const { return fd_.get(); }
  const std::string& error() const { return error_; }

  // Starts the next attempt when none is under way and the start time has come.
  void Advance(Clock::time_point now, Clock::time_point deadline, milliseconds minimum) {
    while (!fd_ && next_ < addresses_.size() && now >= start_at_) {
      const Address& a = addresses_[next_];
      const int left = static_cast<int>(addresses_.size() - next_);
      ++next_;
      attempt_deadline_ = AttemptDeadline(now, deadline, left, minimum);
      current_ = AddressText(a, port_);
      fd_.reset(socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
      if (!fd_) {
        Fail(CauseText<Cause::kDialSocket>(current_, common::ErrnoText(errno)));
        continue;
      }
      SetSocketOptions(fd_.get());
      if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) {
        connected_ = true;
      } else if (errno != EINPROGRESS) {
        Fail(CauseText<Cause::kDialConnect>(current_, common::ErrnoText(errno)));
      }
    }
  }

  // The head start of the other family is over once every address of the first has failed.
  void StartBy(Clock::time_point at) { start_at_ = std::min(start_at_, at); }

  // The earliest time this dialer needs attention without a socket event.
  Clock::time_point WakeAt() const { return fd_ ? attempt_deadline_ : start_at_; }

  // After poll: whether the attempt under way has connected. Handles failures and timeouts.
  bool Check(short revents, Clock::time_point now) {
    if (!fd_) return false;
    if (connected_) return true;
    if (revents != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) return connected_ = true;
      Fail(CauseText<Cause::kDialConnect>(current_, common::ErrnoText(error)));
      return false;
    }
    if (now >= attempt_deadline_) {
      fd_.reset();
      error_ = CauseText<Cause::kDialTimeout>(current_);
    }
    return false;
  }

  common::UniqueFd Release() { return std::move(fd_); }

 private:
  void Fail(std::string cause) {
    error_ = std::move(cause);
    fd_.reset();
  }

  std::vector<Address> addresses_;
  std::uint16_t port_;
  Clock::time_point start_at_;
  std::size_t next_ = 0;
  common::UniqueFd fd_;
  bool connected_ = false;
  Clock::time_point attempt_deadline_{};
  std::string current_;
  std::string error_;
};

}  // namespace

Clock::time_point AttemptDeadline(Clock::time_point now, Clock::time_point deadline, int addresses_left,
                                  milliseconds minimum) {
  const auto remaining = deadline - now;
  auto share = remaining / std::max(addresses_left, 1);
  if (share < minimum) share = std::min<Clock::duration>(minimum, remaining);
  return now + share;
}

common::Result<common::UniqueFd> Dial(const std::string& host_text, std::uint16_t port, const DialLimits& limits) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limits.total;
  const std::string host(WithoutBrackets(host_text));

  auto resolved = Resolve(host, port, deadline);
  if (!resolved.ok()) return resolved.error();
  std::vector<Address> primaries;
  std::vector<Address> fallbacks;
  const int first_family = resolved.value().front().family();
  for (const Address& a : resolved.value()) (a.family() == first_family ? primaries : fallbacks).push_back(a);

  std::vector<std::unique_ptr<SerialDialer>> racers;
  racers.push_back(std::make_unique<SerialDialer>(std::move(primaries), port, Clock::now()));
  if (!fallbacks.empty()) {
    racers.push_back(std::make_unique<SerialDialer>(std::move(fallbacks), port, Clock::now() + limits.fallback_delay));
  }

  for (;;) {
    Clock::time_point now = Clock::now();
    racers.front()->Advance(now, deadline, limits.minimum_per_address);
    if (racers.size() > 1) {
      if (racers.front()->finished()) racers.back()->StartBy(now);
      racers.back()->Advance(now, deadline, limits.minimum_per_address);
    }

    std::vector<pollfd> fds;
    Clock::time_point wake = deadline;
    for (auto& racer : racers) {
      fds.push_back({racer->fd(), POLLOUT, 0});  // a negative fd is skipped by poll
      if (!racer->finished()) wake = std::min(wake, racer->WakeAt());
    }
    bool any_running = std::any_of(racers.begin(), racers.end(), [](auto& r) { return !r->finished(); });
    if (!any_running || now >= deadline) break;

    const int ready = poll(fds.data(), fds.size(), PollTimeoutUntil(wake, now));
    if (ready < 0 && errno != EINTR) break;
    now = Clock::now();
    for (std::size_t i = 0; i < racers.size(); ++i) {
      if (racers[i]->Check(ready > 0 ? fds[i].revents : short{0}, now)) return racers[i]->Release();
    }
  }
  // The primary family's cause speaks for the attempt, as its addresses were preferred.
  std::string cause = racers.front()->error();
  if (cause.empty()) cause = CauseText<Cause::kDialTimeout>(JoinHostPort(host, port));
  return common::Error(cause);
}

}  // namespace http
