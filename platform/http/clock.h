// The one clock of the HTTP client's time limits, and waiting on it with poll.
#pragma once

#include <algorithm>
#include <chrono>

namespace http {

using Clock = std::chrono::steady_clock;

// A poll timeout that wakes no earlier than `at`: whole milliseconds rounded up, none when `at`
// has passed, and at most a minute so that a far deadline still wakes the caller now and then.
inline int PollTimeoutUntil(Clock::time_point at, Clock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

}  // namespace http
