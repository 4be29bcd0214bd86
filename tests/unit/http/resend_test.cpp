/*
 * Checks the pause before each resend: none before the first, then one second doubling up to 32,
 * lengthened by a random share of at most a tenth. Pauses collects the whole schedule for one
 * fixed fraction, so nothing here is random.
 */
#include "platform/http/resend.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using http::kMaxResends;
using http::ResendPause;

std::vector<long long> Pauses(double random_fraction) {
  std::vector<long long> pauses;
  pauses.reserve(kMaxResends);
  for (int resend = 0; resend < kMaxResends; ++resend) {
    pauses.push_back(ResendPause(resend, random_fraction).count());
  }
  return pauses;
}

TEST(ResendPause, SevenResendsDoublingFromOneSecond) {
  EXPECT_EQ(kMaxResends, 7);
  EXPECT_EQ(Pauses(0.0), (std::vector<long long>{0, 1, 2, 4, 8, 16, 32}));
}

TEST(ResendPause, LengthenedByUpToATenthAndCutToWholeSeconds) {
  struct Case {
    double fraction;
    std::vector<long long> pauses;
  };
  // A fraction f scales the pause by 1 + f / 10 before truncation: 0.3125 makes 16 into 16.5, cut
  // to 16.
  const Case cases[] = {
      // 16 * 1.05 = 16.8, 32 * 1.05 = 33.6
      {0.5, {0, 1, 2, 4, 8, 16, 33}},
      // exact products: 16 * 1.0625 = 17, 32 * 1.03125 = 33
      {0.625, {0, 1, 2, 4, 8, 17, 34}},
      {0.3125, {0, 1, 2, 4, 8, 16, 33}},
      // just under the tenth: 4.4 -> 4, 8.8 -> 8, 17.6 -> 17, 35.2 -> 35
      {0.999999, {0, 1, 2, 4, 8, 17, 35}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pauses(c.fraction), c.pauses) << c.fraction;
}

}  // namespace
