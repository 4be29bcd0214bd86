// The one place where a system error number becomes text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The system's short description of `errnum`, all in lower case: "no such file or directory",
// "permission denied", "no space left on device".
std::string ErrnoText(int errnum);

// The error "<what>: <reason>", where `what` names the operation and its object, as the code
// that failed knows them: SystemError("open video.mp4", EISDIR) is
// "open video.mp4: is a directory".
Error SystemError(std::string_view what, int errnum);

}  // namespace common
