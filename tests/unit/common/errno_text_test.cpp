/*
 * Pins the exact lower-case text ErrnoText gives for six error numbers, and that calling it
 * preserves errno.
 */
#include "common/errno_text.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace {

TEST(ErrnoText, LowerCaseSystemDescriptions) {
  const std::pair<int, std::string> cases[] = {
      {EACCES, "permission denied"},    {EISDIR, "is a directory"},          {ENOENT, "no such file or directory"},
      {EROFS, "read-only file system"}, {ENOSPC, "no space left on device"}, {EPIPE, "broken pipe"},
  };
  for (const auto& [errnum, text] : cases) EXPECT_EQ(common::ErrnoText(errnum), text);
}

TEST(ErrnoText, LeavesErrnoAlone) {
  // A different value from the ENOENT passed next, so a call that left its argument in errno would
  // fail.
  errno = EINTR;
  common::ErrnoText(ENOENT);
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
