#include "platform/http/resend.h"

#include <algorithm>
#include <cassert>

namespace http {

std::chrono::seconds ResendPause(int resend, double random_fraction) {
  assert(resend >= 0 && resend < kMaxResends);
  assert(random_fraction >= 0.0 && random_fraction < 1.0);
  if (resend <= 0) return std::chrono::seconds(0);
  // Clamped so that a caller's mistake gives a long pause rather than a huge shift or a
  // negative one.
  const int doubling = std::min(resend, kMaxResends - 1) - 1;
  const double fraction = std::clamp(random_fraction, 0.0, 1.0);
  const double base = static_cast<double>(1 << doubling);
  // The value is positive, so the conversion's truncation cuts it to whole seconds.
  return std::chrono::seconds(static_cast<long long>(base * (1.0 + fraction / 10.0)));
}

}  // namespace http
