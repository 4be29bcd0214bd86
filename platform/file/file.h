// Files on disk, owned by a move-only handle. Error texts name the operation and the path as
// the caller gave it: "open video.mp4: is a directory", "write video.mp4: no space left on device".
#pragma once

#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "platform/io/io.h"

namespace file {

// Closed when the File goes, ignoring any error.
class File final : public io::Writer {
 public:
  // Opens `path` for reading and writing, creating it with permission bits 0666 (before the
  // umask) or truncating it to length 0.
  static common::Result<File> Create(std::string path);

  // Writes all of `data`, retrying short writes and interrupted calls.
  common::Error Write(std::span<const char> data) override;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  common::UniqueFd fd_;
  std::string path_;
};

}  // namespace file
