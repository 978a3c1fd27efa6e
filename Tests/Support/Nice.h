// Tests that check nice values against the value their targets start with.
#pragma once

#include <sys/resource.h>

#include <cerrno>

namespace pelio::testing {

// The nice value this test process runs at, which every process it starts inherits.
inline int ownNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}

}  // namespace pelio::testing

// The targets such a test starts inherit the test's own nice value: under `nice -n 19` there is no
// raise left to make and a value of 0 is never seen, so the test says why it cannot run.
#define PELIO_SKIP_UNLESS_AT_NICE_ZERO()                                                    \
  if (const int pelioOwnNice = ::pelio::testing::ownNice(); pelioOwnNice != 0)              \
  GTEST_SKIP() << "the tests run at nice " << pelioOwnNice                                  \
               << "; this one checks nice values its targets start with at 0 (run it at nice 0)"
