#include "platform/http/backoff.h"

#include <algorithm>
#include <cassert>

namespace http {

std::chrono::seconds ResendPause(int resend, double randomFraction) {
  assert(resend >= 0 && resend < kMaxResends);
  assert(randomFraction >= 0.0 && randomFraction < 1.0);
  if (resend <= 0) return std::chrono::seconds(0);
  // Clamped so that a caller's mistake gives a long pause rather than a huge shift or a
  // negative one.
  const int doubling = std::min(resend, kMaxResends - 1) - 1;
  const double fraction = std::clamp(randomFraction, 0.0, 1.0);
  const double base = static_cast<double>(1 << doubling);
  // The value is positive, so the conversion's truncation cuts it to whole seconds.
  return std::chrono::seconds(static_cast<long long>(base * (1.0 + fraction / 10.0)));
}

}  // namespace http
