// Grouping rows, and counters that stay monotonic as members come and go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelio-exporter/ProcessGroups.h"

namespace pelio {
namespace {

ProcessRow row(std::int32_t pid, std::string name, double cpuSeconds, std::string user = "alice") {
  ProcessRow r;
  r.pid = pid;
  r.name = std::move(name);
  r.user = std::move(user);
  r.cpuTimeSeconds = cpuSeconds;
  r.started = Date{1000.0 + pid};
  r.memory = 1000;
  r.threads = 2;
  return r;
}

std::string unitByPid(const ProcessRow& r) { return r.pid % 2 == 0 ? "even.service" : "odd.service"; }

const GroupFigures* find(const GroupTable& table, const std::string& name, const std::string& unit = "") {
  for (const GroupFigures& group : table.groups) {
    if (group.key.name == name && group.key.unit == unit) return &group;
  }
  return nullptr;
}

TEST(ProcessGroups, GroupsByNameUserAndUnit) {
  ProcessGroups groups(Grouping::nameUserUnit, 100, 300);
  std::vector<ProcessRow> rows{row(2, "web", 1), row(4, "web", 2), row(3, "web", 4), row(6, "web", 8, "bob")};
  rows[1].status = "Running";
  GroupTable table = groups.add(rows, unitByPid, 0);
  ASSERT_EQ(table.groups.size(), 3u);
  const GroupFigures* even = find(table, "web", "even.service");
  ASSERT_NE(even, nullptr);
  EXPECT_EQ(even->key.user, "alice");
  EXPECT_EQ(even->processes, 2u);
  EXPECT_EQ(even->memoryBytes, 2000u);
  EXPECT_EQ(even->threads, 4u);
  EXPECT_DOUBLE_EQ(even->cpuSecondsTotal, 3);
  EXPECT_EQ(even->byState[static_cast<int>(ProcessState::running)], 1u);
  EXPECT_EQ(even->byState[static_cast<int>(ProcessState::sleeping)], 1u);
}

TEST(ProcessGroups, ByNameAloneAsksForNoUnit) {
  ProcessGroups groups(Grouping::name, 100, 300);
  int asked = 0;
  auto unitOf = [&](const ProcessRow&) {
    ++asked;
    return std::string("x.service");
  };
  GroupTable table = groups.add({row(2, "web", 1), row(3, "web", 2, "bob")}, unitOf, 0);
  ASSERT_EQ(table.groups.size(), 1u);
  EXPECT_EQ(table.groups[0].processes, 2u);
  EXPECT_EQ(table.groups[0].key.user, "");
  EXPECT_EQ(asked, 0);
}

TEST(ProcessGroups, CounterKeepsTheShareOfMembersThatEnded) {
  ProcessGroups groups(Grouping::name, 100, 300);
  EXPECT_DOUBLE_EQ(groups.add({row(2, "web", 10), row(3, "web", 5)}, {}, 0).groups[0].cpuSecondsTotal, 15);
  EXPECT_DOUBLE_EQ(groups.add({row(2, "web", 11), row(3, "web", 7)}, {}, 1).groups[0].cpuSecondsTotal, 18);
  // pid 3 ends: its 7 seconds stay.
  GroupTable after = groups.add({row(2, "web", 12)}, {}, 2);
  EXPECT_DOUBLE_EQ(after.groups[0].cpuSecondsTotal, 19);
  EXPECT_EQ(after.groups[0].processes, 1u);
  // A new member adds its whole time; a reused pid with another start time is a new process.
  ProcessRow reused = row(3, "web", 1);
  reused.started = Date{99999};
  EXPECT_DOUBLE_EQ(groups.add({row(2, "web", 12), reused}, {}, 3).groups[0].cpuSecondsTotal, 20);
}

TEST(ProcessGroups, AStartThatJittersBetweenSamplesIsStillTheSameProcess) {
  // The helper reads the boot instant anew for every sample, so a start moves by microseconds (more
  // when its reader is preempted); the process's time must not be counted again from zero.
  ProcessGroups groups(Grouping::name, 100, 300);
  const double start = 1002.0;
  const double jitters[] = {0, 0.000001, -0.000002, 0.004, -0.003};
  double cpu = 10;
  for (const double jitter : jitters) {
    ProcessRow busy = row(2, "web", cpu);
    busy.started = Date{start + jitter};
    EXPECT_DOUBLE_EQ(groups.add({busy}, {}, cpu).groups[0].cpuSecondsTotal, cpu) << "start moved by " << jitter;
    cpu += 1;
  }
}

TEST(ProcessGroups, CounterNeverFallsWhenASampleReadsLess) {
  ProcessGroups groups(Grouping::name, 100, 300);
  groups.add({row(2, "web", 10)}, {}, 0);
  EXPECT_DOUBLE_EQ(groups.add({row(2, "web", 9.99)}, {}, 1).groups[0].cpuSecondsTotal, 10);
  // Counted again only above the highest reading, not from the lower one.
  EXPECT_DOUBLE_EQ(groups.add({row(2, "web", 10.5)}, {}, 2).groups[0].cpuSecondsTotal, 10.5);
}

TEST(ProcessGroups, AProcessThatChangesGroupLeavesItsTimeBehind) {
  ProcessGroups groups(Grouping::name, 100, 300);
  groups.add({row(2, "sh", 4)}, {}, 0);
  // It exec'd another program: the new group counts only what it used from then on.
  GroupTable table = groups.add({row(2, "web", 5)}, {}, 1);
  EXPECT_DOUBLE_EQ(find(table, "sh")->cpuSecondsTotal, 4);
  EXPECT_EQ(find(table, "sh")->processes, 0u);
  EXPECT_DOUBLE_EQ(find(table, "web")->cpuSecondsTotal, 1);
}

TEST(ProcessGroups, AnEmptyGroupStaysForItsRetentionThenGoes) {
  ProcessGroups groups(Grouping::name, 100, 60);
  groups.add({row(2, "job", 3)}, {}, 0);
  GroupTable kept = groups.add({}, {}, 59);
  ASSERT_EQ(kept.groups.size(), 1u);
  EXPECT_EQ(kept.groups[0].processes, 0u);
  EXPECT_DOUBLE_EQ(kept.groups[0].cpuSecondsTotal, 3);
  EXPECT_TRUE(groups.add({}, {}, 61).groups.empty());
}

TEST(ProcessGroups, PerProcessSeriesStopAtTheCapAndSayHowManyWereLeftOut) {
  ProcessGroups groups(Grouping::process, 2, 300);
  GroupTable table = groups.add({row(9, "c", 1), row(3, "a", 1), row(5, "b", 1), row(7, "a", 1)}, unitByPid, 0);
  ASSERT_EQ(table.groups.size(), 2u);
  EXPECT_EQ(table.processesLeftOut, 2u);
  // The lowest pids, so that the same series are kept from one scrape to the next.
  EXPECT_EQ(table.groups[0].key.pid, 3);
  EXPECT_EQ(table.groups[1].key.pid, 5);
  // A process's own series goes with it.
  EXPECT_EQ(groups.add({row(5, "b", 2)}, unitByPid, 1).groups.size(), 1u);
}

TEST(ProcessGroups, WithheldDiskFiguresAreLeftOutNotAddedAsZero) {
  ProcessGroups groups(Grouping::name, 100, 300);
  ProcessRow seen = row(2, "web", 1);
  seen.diskReadPerSec = 100;
  seen.diskWritePerSec = 50;
  ProcessRow withheld = row(3, "web", 1);
  withheld.noAccess = true;
  ProcessRow alone = row(4, "other", 1);
  alone.noAccess = true;
  GroupTable table = groups.add({seen, withheld, alone}, {}, 0);
  const GroupFigures* web = find(table, "web");
  EXPECT_DOUBLE_EQ(web->diskReadBytesPerSecond, 100);
  EXPECT_EQ(web->diskReported, 1u);
  EXPECT_EQ(web->diskWithheld, 1u);
  EXPECT_EQ(find(table, "other")->diskReported, 0u);
}

TEST(ProcessGroups, AListedOnlyProcessCountsAsAMemberWithNoFigures) {
  ProcessGroups groups(Grouping::name, 100, 300);
  // What the helper sends for a process it lists only: the empty form of every figure.
  ProcessRow listed = row(3, "web", 0);
  listed.noAccess = true;
  listed.status = "";
  listed.memory = 0;
  listed.threads = 0;
  GroupTable table = groups.add({row(2, "web", 5), listed}, {}, 0);
  const GroupFigures* web = find(table, "web");
  EXPECT_EQ(web->processes, 2u);
  EXPECT_EQ(web->usageReported, 1u);
  EXPECT_EQ(web->usageWithheld, 1u);
  EXPECT_EQ(web->byState[static_cast<int>(ProcessState::sleeping)], 1u) << "a withheld state is no state";
  EXPECT_EQ(web->threads, 2u);
  EXPECT_TRUE(usageKnown(*web));
  GroupTable alone = groups.add({listed}, {}, 1);
  EXPECT_FALSE(usageKnown(*find(alone, "web")));
}

}  // namespace
}  // namespace pelio
