#include "platform/file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "common/errno_text.h"

namespace file {
namespace {

common::Error SystemError(const char* operation, const std::string& path, int errnum) {
  return common::Error(std::string(operation) + " " + path + ": " + common::ErrnoText(errnum));
}

}  // namespace

common::Result<File> File::Create(std::string path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("open", path, errno);
  return File(fd, std::move(path));
}

common::Error File::Write(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace file
