/*
 * Creates or truncates a file and writes to it through one owned descriptor, keeping the path for
 * error texts.
 */
#include "platform/file/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "common/errno_text.h"
#include "common/write_all.h"

namespace file {
common::Result<File> File::Create(std::string path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::SystemError("open " + path, errno);
  return File(fd, std::move(path));
}

common::Error File::Write(std::span<const char> data) {
  // The result is an errno value, 0 for success; after a failure, part of `data` may already be
  // written.
  if (const int failed = common::WriteAll(fd_.get(), std::string_view(data.data(), data.size()))) {
    return common::SystemError("write " + path_, failed);
  }
  return {};
}

}  // namespace file
