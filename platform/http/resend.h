// Pauses between the client's own re-sends of a request, whichever protocol carried it.
//
// A request the server cannot have acted on is safe to send again: over HTTP/2 when the
// connection turns unusable, the server announces shutdown before taking the request, or it
// refuses the stream; over HTTP/1.1 when a reused connection fails before any byte of the
// answer. The client sends it again up to kMaxResends times: the first time at once, then after pauses
// of 1, 2, 4, 8, 16 and 32 s, each lengthened by a random share of up to a tenth (so that many
// clients cut off together do not come back together) and cut to whole seconds.
#pragma once

#include <chrono>

namespace http {

inline constexpr int kMaxResends = 7;

// The pause before re-send number `resend` (0 is the first re-send, kMaxResends - 1 the last),
// lengthened by `random_fraction` of a tenth; `random_fraction` is drawn from [0, 1) by the
// caller, which keeps this function free of randomness and testable.
std::chrono::seconds ResendPause(int resend, double random_fraction);

}  // namespace http
