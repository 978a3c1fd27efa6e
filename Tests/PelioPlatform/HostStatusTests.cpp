// The client machine's figures for the live view's header: parsed from literal /proc text, and
// read from this machine.
#include "PelioPlatform/HostStatus.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelio::platform {
namespace {

// Units matter here: the kB figures of /proc are multiples of 1024 bytes. MemFree and Buffers are
// there to be ignored: memory used is 16303112 - 12000000 = 4303112 kB, where MemFree would have
// given 15303112.
TEST(HostStatusTest, ParsesLoadMemoryAndUptime) {
  HostStatus status;
  parseLoadAverage("0.52 1.48 10.40 3/412 12345\n", status);
  parseMemoryInfo(
      "MemTotal:       16303112 kB\nMemFree:         1000000 kB\nMemAvailable:   12000000 kB\n"
      "Buffers:          100 kB\nSwapTotal:       2097148 kB\nSwapFree:        2000000 kB\n",
      status);
  parseUptime("354321.17 4000000.00\n", status);
  EXPECT_EQ(status.load1, 0.52);
  EXPECT_EQ(status.load5, 1.48);
  EXPECT_EQ(status.load15, 10.40);
  EXPECT_EQ(status.memoryTotal, 16303112ull * 1024);
  EXPECT_EQ(status.memoryUsed, (16303112ull - 12000000) * 1024) << "used is total less available";
  EXPECT_EQ(status.swapTotal, 2097148ull * 1024);
  EXPECT_EQ(status.swapUsed, (2097148ull - 2000000) * 1024);
  EXPECT_EQ(status.uptimeSeconds, 354321.17);
}

// One status goes through all five calls, so a field that any of them wrongly sets still shows in
// the checks after them.
TEST(HostStatusTest, TextThatDoesNotReadLeavesTheFieldsAlone) {
  HostStatus status;
  // The first figure is good, yet load1 must stay empty: a line counts whole or not at all.
  parseLoadAverage("0.52 garbage", status);
  parseMemoryInfo("MemTotal: lots\nSwapTotal: 100 kB\n", status);  // no MemAvailable, no SwapFree
  // Twenty nines exceed the largest 64-bit value, about 1.8e19, so the total must be refused, not
  // wrapped or clamped.
  parseMemoryInfo("MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n", status);
  parseUptime("-5 1", status);
  parseUptime("", status);
  EXPECT_FALSE(status.load1.has_value());
  EXPECT_EQ(status.memoryTotal, 0u);
  EXPECT_EQ(status.swapTotal, 0u);
  EXPECT_FALSE(status.uptimeSeconds.has_value());

  // More available than the total (a racing read) is none used, not a wrapped-around figure.
  parseMemoryInfo("MemTotal: 100 kB\nMemAvailable: 200 kB\n", status);
  EXPECT_EQ(status.memoryUsed, 0u);
}

TEST(HostStatusTest, ReadsThisMachine) {
  auto host = makeHostMonitor();
  HostStatus status = host->read();
  EXPECT_TRUE(status.load1.has_value());
  EXPECT_GT(status.memoryTotal, 0u);
  EXPECT_LE(status.memoryUsed, status.memoryTotal);
  EXPECT_TRUE(status.uptimeSeconds.has_value());
  EXPECT_GE(status.cpuCount, 1);
  EXPECT_EQ(host->niceOf(::getpid()), std::optional<int>(::getpriority(PRIO_PROCESS, 0)));
  // An empty optional keeps failure apart from -1, which is a valid nice value.
  EXPECT_FALSE(host->niceOf(-1).has_value());
  // This is 1073741823, far above Linux's highest possible pid limit of 4194304, so no running
  // process can have it.
  EXPECT_FALSE(host->niceOf(0x3fffffff).has_value()) << "no such process";
  EXPECT_FALSE(host->reportsPower());
}

}  // namespace
}  // namespace pelio::platform
