// The kernel walk's records put in order of pid and turned into BSD records, from literal records.
#include "PelioPlatform/linux/WalkRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pelio::platform {
namespace {

// Entries for the pids in walk order, each with its place in the walk as its record.
std::vector<WalkEntry> walked(const std::vector<std::int32_t>& pids) {
  std::vector<WalkEntry> entries;
  for (std::size_t i = 0; i < pids.size(); ++i) entries.push_back({pids[i], static_cast<std::uint32_t>(i)});
  return entries;
}

std::vector<std::pair<std::int32_t, std::uint32_t>> pairs(const std::vector<WalkEntry>& entries) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> out;
  for (const WalkEntry& entry : entries) out.emplace_back(entry.pid, entry.record);
  return out;
}

TEST(WalkRecordsTest, OrdersByPidKeepingTheFirstRecordOfEach) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> pids;
    std::vector<std::pair<std::int32_t, std::uint32_t>> expected;
  };
  // Twenty runs of the same fifty pids: more runs than are merged, so they are sorted, and the
  // first record of each pid must stay however the sort moves its equals.
  std::vector<std::int32_t> manyRuns;
  std::vector<std::pair<std::int32_t, std::uint32_t>> manyExpected;
  for (int run = 0; run < 20; ++run) {
    for (std::int32_t pid = 1; pid <= 50; ++pid) manyRuns.push_back(pid);
  }
  for (std::int32_t pid = 1; pid <= 50; ++pid) manyExpected.emplace_back(pid, static_cast<std::uint32_t>(pid - 1));
  // Pids whose digits differ in every counting pass of the sort, up to the largest a pid can be.
  const std::vector<std::int32_t> wide = {2147483647, 4194304, 4194303, 2049, 2048, 2047, 1, 0x7ff800, 0x400001};
  std::vector<std::int32_t> wideRuns;
  for (int run = 0; run < 20; ++run) wideRuns.insert(wideRuns.end(), wide.begin(), wide.end());
  std::vector<std::pair<std::int32_t, std::uint32_t>> wideExpected;
  for (std::size_t i = 0; i < wide.size(); ++i) wideExpected.emplace_back(wide[i], static_cast<std::uint32_t>(i));
  std::sort(wideExpected.begin(), wideExpected.end());
  const Case cases[] = {
      {"in order", {1, 2, 7, 300}, {{1, 0}, {2, 1}, {7, 2}, {300, 3}}},
      {"wrapped once", {900, 901, 5, 6}, {{5, 2}, {6, 3}, {900, 0}, {901, 1}}},
      {"listed twice, first kept", {10, 20, 10, 30, 20}, {{10, 0}, {20, 1}, {30, 3}}},
      {"no pid in the namespace", {0, 4, -3, 2}, {{2, 3}, {4, 1}}},
      {"many runs, sorted", manyRuns, manyExpected},
      {"many runs of pids of every width", wideRuns, wideExpected},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    auto entries = walked(c.pids);
    orderWalkEntries(entries);
    EXPECT_EQ(pairs(entries), c.expected) << c.what;
  }
  // Entries whose records do not follow the walk's order: the lowest record of a pid still stays.
  std::vector<WalkEntry> shuffled;
  for (std::uint32_t i = 0; i < 200; ++i) shuffled.push_back({static_cast<std::int32_t>(i % 40 + 1), 1000 - i});
  orderWalkEntries(shuffled);
  ASSERT_EQ(shuffled.size(), 40u);
  for (std::uint32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(shuffled[i].pid, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(shuffled[i].record, 1000 - (160 + i)) << "pid " << i + 1;
  }
}

TEST(WalkRecordsTest, BsdInfoCarriesAFullNameWholeAndTheParentInsideOnly) {
  pelio_walk_record record{};
  std::memcpy(record.comm, "0123456789abcdef", 16);  // 16 bytes, no NUL: the kernel's longest
  record.ppid = -1;
  record.euid = 1000;
  record.uid = 1001;
  record.dumpable = 1;
  record.state = 0x20;  // a zombie
  record.start_boottime_ns = 12'345'678'901;
  BsdInfo bsd;
  walkBsdInfo(record, 1'700'000'000'000'000'000, 100, bsd);
  EXPECT_EQ(std::string(bsd.pbi_name), "0123456789abcdef");
  EXPECT_EQ(bsd.pbi_ppid, 0u) << "a parent outside the namespace is none";
  EXPECT_EQ(bsd.pbi_uid, 1000u);
  EXPECT_EQ(bsd.pbi_ruid, 1001u);
  EXPECT_EQ(bsd.pbi_flags, kProcessDumpable);
  EXPECT_EQ(walkStateLetter(record), 'Z');
  // In whole ticks of 10 ms, as /proc/PID/stat gives it: 12.34 s after the boot.
  EXPECT_EQ(bsd.pbi_start_tvsec, 1'700'000'012u);
  EXPECT_EQ(bsd.pbi_start_tvusec, 340'000u);
}

}  // namespace
}  // namespace pelio::platform
