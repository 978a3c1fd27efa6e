// The client machine's figures for the live view's header: parsed from literal /proc text, and
// read from this machine.
#include "PelioPlatform/client/HostStatus.h"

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

TEST(HostStatusTest, ParsesProcessorTimesAndTasks) {
  HostStatus status;
  parseLoadAverage("0.52 1.48 10.40 3/412 12345\n", status);
  EXPECT_EQ(status.tasks, 412u);
  EXPECT_EQ(status.runnableTasks, 3u);
  parseProcessorTimes(
      "cpu  100 5 50 800 40 3 2 0 10 0\n"
      "cpu0 60 5 30 400 20 2 1 0 10 0\n"
      "cpu2 40 0 20 400 20 1 1 0\n"  // processor 1 offline; no guest fields
      "intr 12345 0 0\n"
      "ctxt 999\n"
      "procs_running 7\n"
      "procs_blocked 1\n",
      status);
  ASSERT_TRUE(status.allCpus.has_value());
  // Total: user nice system idle iowait irq softirq steal (guest is inside user); busy: less idle and iowait.
  EXPECT_EQ(*status.allCpus, (CpuTimes{-1, 160, 1000}));
  ASSERT_EQ(status.eachCpu.size(), 2u);
  EXPECT_EQ(status.eachCpu[0], (CpuTimes{0, 98, 518}));
  EXPECT_EQ(status.eachCpu[1], (CpuTimes{2, 62, 482}));
  EXPECT_EQ(status.runnableTasks, 7u) << "/proc/stat's count of running tasks wins";
}

TEST(HostStatusTest, ProcessorTimesThatDoNotReadAreLeftOut) {
  HostStatus status;
  parseProcessorTimes(
      "cpu  1 2 3\n"           // three fields: not enough
      "cpux 1 2 3 4\n"         // no processor number
      "cpu-1 1 2 3 4\n"        // a negative one
      "cpu1 1 2 3 4\n"         // four fields are enough
      "procs_running lots\n",
      status);
  EXPECT_FALSE(status.allCpus.has_value());
  ASSERT_EQ(status.eachCpu.size(), 1u);
  EXPECT_EQ(status.eachCpu[0], (CpuTimes{1, 6, 10}));
  EXPECT_FALSE(status.runnableTasks.has_value());
  parseLoadAverage("0.1 0.2 0.3 9/4 1\n", status);  // more runnable than tasks: a torn read
  EXPECT_FALSE(status.tasks.has_value());
  parseLoadAverage("0.1 0.2 0.3\n", status);
  EXPECT_FALSE(status.tasks.has_value());
  EXPECT_EQ(status.load1, 0.1);
}

// The view prints loads and converts the uptime to whole seconds: a text that is no such figure
// (an infinity, NaN, a negative, a count past 2^53) is left unread rather than carried to them.
TEST(HostStatusTest, FiguresThatAreNotFiniteOrInRangeDoNotRead) {
  struct Case {
    const char* load;
    const char* uptime;
  };
  const Case cases[] = {
      {"inf 1 1 1/2 3\n", "inf 1\n"},
      {"1 nan 1 1/2 3\n", "nan 1\n"},
      {"1 1 -0.5 1/2 3\n", "-0.5 1\n"},
      {"1e300 1 1 1/2 3\n", "1e300 1\n"},
      {"9007199254740992 1 1 1/2 3\n", "9007199254740992 1\n"},
  };
  for (const Case& c : cases) {
    HostStatus status;
    parseLoadAverage(c.load, status);
    parseUptime(c.uptime, status);
    EXPECT_FALSE(status.load1.has_value()) << c.load;
    EXPECT_FALSE(status.tasks.has_value()) << c.load;
    EXPECT_FALSE(status.uptimeSeconds.has_value()) << c.uptime;
  }
  HostStatus status;
  parseUptime("9007199254740991 1\n", status);
  EXPECT_EQ(status.uptimeSeconds, 9007199254740991.0) << "just below 2^53 still reads";
}

// Counts whose sum passes 2^64 saturate, so busy time never reads as a wrapped-around sliver.
TEST(HostStatusTest, ProcessorTimesSaturate) {
  HostStatus status;
  parseProcessorTimes("cpu  18446744073709551615 1 0 5 0 0 0 0\n", status);
  ASSERT_TRUE(status.allCpus.has_value());
  EXPECT_EQ(status.allCpus->total, UINT64_MAX);
  EXPECT_EQ(status.allCpus->busy, UINT64_MAX - 5);
}

TEST(HostStatusTest, ReadsThisMachine) {
  auto host = makeHostMonitor();
  HostStatus status = host->read();
  EXPECT_TRUE(status.load1.has_value());
  EXPECT_GT(status.memoryTotal, 0u);
  EXPECT_LE(status.memoryUsed, status.memoryTotal);
  EXPECT_TRUE(status.uptimeSeconds.has_value());
  EXPECT_GE(status.cpuCount, 1);
  ASSERT_TRUE(status.allCpus.has_value());
  EXPECT_GT(status.allCpus->total, 0u);
  EXPECT_FALSE(status.eachCpu.empty());
  EXPECT_GT(status.tasks.value_or(0), 0u);
  EXPECT_EQ(host->niceOf(::getpid()), std::optional<int>(::getpriority(PRIO_PROCESS, 0)));
  EXPECT_FALSE(host->niceOf(-1).has_value());
  EXPECT_FALSE(host->niceOf(0x3fffffff).has_value()) << "no such process";
  EXPECT_FALSE(host->reportsPower());
}

}  // namespace
}  // namespace pelio::platform
