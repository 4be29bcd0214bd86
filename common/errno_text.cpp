#include "common/errno_text.h"

#include <string.h>

#include "common/text.h"

namespace common {

std::string ErrnoText(int errnum) {
  // strerrordesc_np returns the untranslated description and never touches errno or a buffer,
  // unlike the GNU strerror_r that may ignore the buffer it is given.
  const char* description = strerrordesc_np(errnum);
  std::string text = description != nullptr ? description : "errno " + std::to_string(errnum);
  return AsciiLower(text);
}

Error SystemError(std::string_view what, int errnum) { return Error(std::string(what) + ": " + ErrnoText(errnum)); }

}  // namespace common
