// The error that failed system calls report.
#include <gtest/gtest.h>

#include <cerrno>

#include "PelioShared/Result.h"

namespace pelio {
namespace {

TEST(SystemErrorTest, NamesWhatFailedAndWhyWithTheCode) {
  const Error given = systemError("open /nowhere", ENOENT);
  EXPECT_EQ(given.code, ENOENT);
  EXPECT_EQ(given.message, "open /nowhere: No such file or directory");

  errno = EACCES;
  const Error fromErrno = systemError("bind /run/x/socket");
  EXPECT_EQ(fromErrno.code, EACCES) << "the code defaults to errno";
  EXPECT_EQ(fromErrno.message, "bind /run/x/socket: Permission denied");

  const Result<int> failed = systemError("listen", EADDRINUSE);
  ASSERT_FALSE(failed.ok()) << "converts to a failed Result";
  EXPECT_EQ(failed.error().code, EADDRINUSE);
}

}  // namespace
}  // namespace pelio
