// Opening TCP connections under a time limit: name resolution and connection together get
// 30 s. Each address tried gets an equal share of the time left (at least 2 s). When a host
// has both IPv4 and IPv6 addresses, the family of the first address is tried first and the
// other family joins the race 300 ms later; the first connection up wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"
#include "platform/http/clock.h"

namespace http {

struct DialLimits {
  std::chrono::milliseconds total{30'000};
  std::chrono::milliseconds minimum_per_address{2'000};
  std::chrono::milliseconds fallback_delay{300};
};

// Connects to `host` (a name, or an IP address with or without brackets) on `port`. Returns
// a connected, non-blocking socket with TCP_NODELAY and keep-alive probes after 30 s idle and
// every 30 s, or the cause: "lookup <host>: ...", "dial tcp <address>: ...".
common::Result<common::UniqueFd> Dial(const std::string& host, std::uint16_t port, const DialLimits& limits = {});

// The deadline for one connection attempt when `addresses_left` addresses (this one included)
// share the time up to `deadline`.
Clock::time_point AttemptDeadline(Clock::time_point now, Clock::time_point deadline, int addresses_left,
                                  std::chrono::milliseconds minimum);

}  // namespace http
