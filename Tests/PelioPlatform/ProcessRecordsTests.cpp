// Tests of the record mapping the /proc source and the kernel walk share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PelioPlatform/linux/ProcessRecords.h"

namespace pelio::platform {
namespace {

TEST(ProcessRecords, StateLettersMapToTheirStatus) {
  const struct {
    char state;
    std::uint32_t status;
  } cases[] = {
      {'R', 2},  {'S', 3}, {'D', 3}, {'I', 3}, {'P', 3},
      {'T', kStatusStopped}, {'t', kStatusStopped}, {'Z', kStatusZombie}, {'X', kStatusZombie},
  };
  for (const auto& c : cases) EXPECT_EQ(statusFromState(c.state), c.status) << c.state;
}

TEST(ProcessRecords, APathIsCopiedWithItsNulOrNotAtAll) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(copyPath("/bin/ls", buffer, 8), 7);
  EXPECT_STREQ(buffer, "/bin/ls");
  // One byte short of room for the NUL: a failure, never a truncated path.
  EXPECT_EQ(copyPath("/bin/lsx", buffer, 8), 0);
  EXPECT_EQ(copyPath("", buffer, 8), 0);
  EXPECT_EQ(copyPath("/bin/ls", nullptr, 8), 0);
}

TEST(ProcessRecords, PidsFillOnlyWhatTheBufferHolds) {
  const std::vector<std::int32_t> pids{1, 2, 3};
  std::int32_t buffer[3] = {};
  EXPECT_EQ(fillPids(pids, buffer, 2 * sizeof(std::int32_t) + 3), 2);
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(fillPids(pids, buffer, -4), 0);
  EXPECT_EQ(fillPids(pids, buffer, sizeof buffer), 3);
}

TEST(ProcessRecords, ACountedListingServesOneFillOnly) {
  ListingReuse reuse;
  EXPECT_FALSE(reuse.takeFresh());
  reuse.counted();
  reuse.takeFresh();
  EXPECT_FALSE(reuse.takeFresh());
  reuse.counted();
  reuse.forget();
  EXPECT_FALSE(reuse.takeFresh());
}

}  // namespace
}  // namespace pelio::platform
