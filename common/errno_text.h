// The one place where a system error number becomes text.
#pragma once

#include <string>

namespace common {

// The system's short description of `errnum`, all in lower case: "no such file or directory",
// "permission denied", "no space left on device".
std::string ErrnoText(int errnum);

}  // namespace common
