// The one loop that writes a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace common {

// Writes all of `data` to `fd`: short writes go on where they stopped, interrupted calls are
// repeated, and a non-blocking descriptor that is full (a pipe whose reader is slower than we
// are) is waited for with poll until it takes more. Returns 0, or the errno of the failure.
int WriteAll(int fd, std::string_view data);

}  // namespace common
