// Who sees what of a process in a snapshot: the kernel's rules and the redaction by the field table.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PelioHelper/SnapshotVisibility.h"

namespace pelio {
namespace {

constexpr std::uint32_t kUid = 4242;
constexpr std::uint32_t kGid = 4300;
constexpr std::uint32_t kProcGroup = 27;

// A process whose every id is the viewer's and that is dumpable: one the viewer may trace.
ProcessAccess ownProcess() { return ProcessAccess{kUid, kUid, kUid, kGid, kGid, kGid, true, "leak-target"}; }

Viewer viewer(ProcMountOptions proc = {}) { return Viewer{900, kUid, kGid, {100, kProcGroup}, proc}; }

TEST(SnapshotVisibilityTest, MayTraceWhatThePtraceReadCheckAllows) {
  struct Case {
    void (*change)(ProcessAccess&);
    bool mayTrace;
    const char* why;
  };
  const Case cases[] = {
      {[](ProcessAccess&) {}, true, "every id the viewer's, dumpable"},
      {[](ProcessAccess& p) { p.dumpable = false; }, false, "not dumpable (set-id program, prctl)"},
      {[](ProcessAccess& p) { p.realUid = 0; }, false, "real uid another's"},
      {[](ProcessAccess& p) { p.effectiveUid = 0; }, false, "effective uid another's (set-user-ID)"},
      {[](ProcessAccess& p) { p.savedUid = 0; }, false, "saved uid another's (privileges dropped for now)"},
      {[](ProcessAccess& p) { p.realGid = 100; }, false, "real gid another, though a group of the viewer"},
      {[](ProcessAccess& p) { p.effectiveGid = 50; }, false, "effective gid another's (set-group-ID)"},
      {[](ProcessAccess& p) { p.savedGid = 50; }, false, "saved gid another's"},
  };
  for (const Case& c : cases) {
    ProcessAccess process = ownProcess();
    c.change(process);
    EXPECT_EQ(mayTrace(viewer(), process), c.mayTrace) << c.why;
  }
}

TEST(SnapshotVisibilityTest, SightFollowsHidepidAndItsGroup) {
  ProcessAccess other = ownProcess();
  other.realUid = other.effectiveUid = other.savedUid = 65534;
  ProcessAccess ownUndumpable = ownProcess();
  ownUndumpable.dumpable = false;
  struct Case {
    ProcMountOptions proc;
    const ProcessAccess* process;
    std::int32_t pid;
    Sight sight;
    const char* why;
  };
  const ProcessAccess own = ownProcess();
  const Case cases[] = {
      {{}, &own, 10, Sight::whole, "own process"},
      {{}, &other, 10, Sight::readable, "another's, no hidepid"},
      {{}, &ownUndumpable, 10, Sight::readable, "own but not dumpable"},
      {{}, &ownUndumpable, 900, Sight::whole, "the viewer's own process, though not dumpable"},
      {{HidePid::noAccess, {}}, &other, 10, Sight::listedOnly, "hidepid=noaccess"},
      {{HidePid::invisible, {}}, &other, 10, Sight::hidden, "hidepid=invisible"},
      {{HidePid::invisible, {}}, &own, 10, Sight::whole, "hidepid=invisible, own process"},
      {{HidePid::invisible, {}}, &ownUndumpable, 10, Sight::hidden, "hidepid=invisible, own but not dumpable"},
      {{HidePid::notPtraceable, {}}, &other, 10, Sight::hidden, "hidepid=ptraceable"},
      {{HidePid::noAccess, kProcGroup}, &other, 10, Sight::readable, "noaccess, viewer in gid= by a supplementary group"},
      {{HidePid::invisible, kGid}, &other, 10, Sight::readable, "invisible, viewer in gid= by its own gid"},
      {{HidePid::invisible, 5}, &other, 10, Sight::hidden, "invisible, viewer not in gid="},
      {{HidePid::notPtraceable, kProcGroup}, &other, 10, Sight::hidden, "ptraceable ignores gid="},
  };
  for (const Case& c : cases) EXPECT_EQ(sightOf(viewer(c.proc), c.pid, *c.process), c.sight) << c.why;
}

// A row with every field set to something that is not its withheld form.
ProcessRow fullRow() {
  ProcessRow row;
  row.pid = 31337;
  row.ppid = 1;
  row.name = "project-acme-merger";
  row.user = "nobody";
  row.uid = 65534;
  row.path = "/home/x/secret/project-acme-merger";
  row.cpu = 99.3;
  row.memory = 1'638'400;
  row.threads = 3;
  row.diskReadPerSec = 4096;
  row.diskWritePerSec = 8192;
  row.watts = 0.5;
  row.wakeupsPerSec = 250;
  row.isStopped = true;
  row.started = Date{700'000'000};
  row.cpuTimeSeconds = 12.5;
  row.status = "Stopped";
  row.noAccess = false;
  row.isApp = true;
  return row;
}

TEST(SnapshotVisibilityTest, RedactionWithholdsEachFieldAboveTheSight) {
  const ProcessAccess process = ownProcess();
  EXPECT_EQ(redactRow(fullRow(), Sight::whole, process), fullRow());

  ProcessRow readable;
  readable.pid = 31337;
  readable.ppid = 1;
  readable.name = "leak-target";
  readable.user = "nobody";
  readable.uid = 65534;
  readable.path = "";
  readable.cpu = 99.3;
  readable.memory = 1'638'400;
  readable.threads = 3;
  readable.diskReadPerSec = 0;
  readable.diskWritePerSec = 0;
  readable.watts = 0.5;
  readable.wakeupsPerSec = 250;
  readable.isStopped = true;
  readable.started = Date{700'000'000};
  readable.cpuTimeSeconds = 12.5;
  readable.status = "Stopped";
  readable.noAccess = true;
  readable.isApp = false;
  EXPECT_EQ(redactRow(fullRow(), Sight::readable, process), readable);

  ProcessRow listed;
  listed.pid = 31337;
  listed.ppid = 0;
  listed.name = "";
  listed.user = "nobody";
  listed.uid = 65534;
  listed.path = "";
  listed.cpu = 0;
  listed.memory = 0;
  listed.threads = 0;
  listed.diskReadPerSec = 0;
  listed.diskWritePerSec = 0;
  listed.watts = 0;
  listed.wakeupsPerSec = 0;
  listed.isStopped = false;
  listed.started = Date::distantPast();
  listed.cpuTimeSeconds = 0;
  listed.status = "";
  listed.noAccess = true;
  listed.isApp = false;
  EXPECT_EQ(redactRow(fullRow(), Sight::listedOnly, process), listed);
}

// Three whole rows: the viewer's own process (10), another user's (20) and one without facts (30),
// with the facts of the first two.
struct ThreeProcesses {
  ProcessRow own = withPid(10);
  ProcessRow other = withPid(20);
  ProcessRow unknown = withPid(30);
  ProcessAccess otherAccess = [] {
    ProcessAccess access = ownProcess();
    access.effectiveUid = 65534;
    return access;
  }();

  static ProcessRow withPid(std::int32_t pid) {
    ProcessRow row = fullRow();
    row.pid = pid;
    return row;
  }
};

TEST(SnapshotVisibilityTest, ASnapshotLeavesOutHiddenRowsAndTakesMissingFactsAsUntraceable) {
  const auto [own, other, unknown, otherAccess] = ThreeProcesses{};

  const auto open = redactSnapshot({own, other, unknown}, std::vector{ownProcess(), otherAccess}, viewer());
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0], own);
  EXPECT_EQ(open[1].pid, 20);
  EXPECT_EQ(open[1].path, "");
  EXPECT_EQ(open[2].pid, 30);
  EXPECT_EQ(open[2].path, "") << "a row without facts is nobody's but root's to trace";
  EXPECT_TRUE(open[2].noAccess);

  const auto hidden =
      redactSnapshot({own, other, unknown}, std::vector{ownProcess(), otherAccess}, viewer({HidePid::invisible, {}}));
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0], own);
}

TEST(SnapshotVisibilityTest, ASnapshotWrittenOverAnEarlierOneIsTheSameAsOneMadeAfresh) {
  const ThreeProcesses three;
  const std::vector<ProcessRow> rows = {three.own, three.other, three.unknown};
  const std::vector<ProcessAccess> access = {ownProcess(), three.otherAccess};
  // What the buffer held before: more rows than the snapshot has, every field of each set and
  // texts longer than any kept in place.
  ProcessRow stale = fullRow();
  stale.pid = 99;
  stale.name = stale.user = stale.path = stale.status = std::string(100, 's');
  stale.noAccess = false;
  for (const ProcMountOptions& proc :
       {ProcMountOptions{}, ProcMountOptions{HidePid::noAccess, {}}, ProcMountOptions{HidePid::invisible, {}}}) {
    SCOPED_TRACE(static_cast<int>(proc.hidePid));
    std::vector<ProcessRow> out(5, stale);
    redactSnapshotInto(rows, access, viewer(proc), out);
    EXPECT_EQ(out, redactSnapshot(rows, access, viewer(proc)));
    std::vector<ProcessRow> empty;
    redactSnapshotInto(rows, access, viewer(proc), empty);
    EXPECT_EQ(empty, out);
  }
}

}  // namespace
}  // namespace pelio
