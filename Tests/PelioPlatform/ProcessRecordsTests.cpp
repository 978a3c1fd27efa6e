// Tests of the record mapping the /proc source and the kernel walk share.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelio::platform
