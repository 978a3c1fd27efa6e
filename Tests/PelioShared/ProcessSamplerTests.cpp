// Tests of the process sampler's matching, rates, fall-backs and text handling over a scripted source.
#include "PelioShared/ProcessSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fakes/FakeProcessSource.h"

namespace pelio {
namespace {

using Kind = FakeProcessSource::QueryKind;

// Reads 18446744073709551615. Converted to double it rounds up to 2^64, one more than the type can
// hold, which the saturation tests depend on.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// U+FFFD in UTF-8, expected wherever a name or path held ill-formed bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Scripts a fake source and samples through it. The fake is owned here until the sampler is first
// needed and by the sampler afterwards; moving the unique_ptr does not move the object, so the
// fake reference keeps working.
class ProcessSamplerTest : public ::testing::Test {
 protected:
  // fake is bound to *owned_, which works because owned_ is declared, and so initialised, before
  // it. The clock starts at 1000, the moment from which the first interval is counted.
  ProcessSamplerTest() : owned_(std::make_unique<FakeProcessSource>()), fake(*owned_) {
    fake.currentTime = Date{1000.0};
  }

  // Builds the sampler now, so a test can script the timebase and start time first.
  ProcessSampler& sampler() {
    // The first call hands the source over and leaves owned_ empty; later calls return the same
    // sampler, with the counters it remembers.
    if (!sampler_) sampler_ = std::make_unique<ProcessSampler>(std::move(owned_));
    return *sampler_;
  }

  // Takes a sample at `at` (seconds from the reference date).
  std::vector<ProcessRow> sampleAt(double at) {
    // Has to come before the clock is moved: a sampler created at `at` would measure its first
    // interval as zero instead of counting from 1000.
    sampler();
    fake.currentTime = Date{at};
    return sampler().sample();
  }

 private:
  std::unique_ptr<FakeProcessSource> owned_;
  std::unique_ptr<ProcessSampler> sampler_;

 protected:
  FakeProcessSource& fake;
};

// The one row of pid, failing the test when there is not exactly one.
const ProcessRow& rowOf(const std::vector<ProcessRow>& rows, std::int32_t pid) {
  // Goes through all rows without stopping at the first match, so duplicates are counted. The
  // result refers into the caller's vector; when that vector is a temporary, the caller has to
  // copy the row within the same statement.
  const ProcessRow* found = nullptr;
  int count = 0;
  for (const ProcessRow& row : rows) {
    if (row.pid == pid) {
      found = &row;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "rows of pid " << pid;
  // Static, so the returned reference stays valid after a failed check and the test can go on to
  // report its other expectations.
  static const ProcessRow kNone;
  return found ? *found : kNone;
}

// Keeps order and repeats, so a comparison also pins the order in which rows are returned.
std::vector<std::int32_t> pidsOf(const std::vector<ProcessRow>& rows) {
  std::vector<std::int32_t> pids;
  for (const ProcessRow& row : rows) pids.push_back(row.pid);
  return pids;
}

// Covers the five fields that need a previous sample to be computed; zero in all of them is how a
// process seen for the first time looks.
void expectAllRatesZero(const ProcessRow& row) {
  EXPECT_EQ(row.cpu, 0.0) << row.pid;
  EXPECT_EQ(row.diskReadPerSec, 0.0) << row.pid;
  EXPECT_EQ(row.diskWritePerSec, 0.0) << row.pid;
  EXPECT_EQ(row.watts, 0.0) << row.pid;
  EXPECT_EQ(row.wakeupsPerSec, 0.0) << row.pid;
}

TEST_F(ProcessSamplerTest, FirstSampleFillsEveryFieldWithZeroRates) {
  fake.users[501] = "admin";
  auto& editor = fake.addProcess(812, "Edit", 501);
  editor.bsd.pbi_ppid = 1;
  editor.bsd.pbi_status = 2;
  editor.bsd.pbi_start_tvsec = 1700000000;
  editor.bsd.pbi_start_tvusec = 250000;
  editor.task = {.pti_resident_size = 4096, .pti_threadnum = 14};
  editor.rusage = {.ri_user_time = 3'000'000'000, .ri_system_time = 500'000'000, .ri_pkg_idle_wkups = 7,
                   .ri_interrupt_wkups = 3, .ri_phys_footprint = 157286400, .ri_diskio_bytesread = 999,
                   .ri_diskio_byteswritten = 888, .ri_billed_energy = 777};
  editor.path = "/Applications/Editor.app/Contents/MacOS/Editor";
  auto& daemon = fake.addProcess(90, "daemond", 501);
  daemon.rusage = {.ri_user_time = 10, .ri_phys_footprint = 1};

  const std::vector<ProcessRow> rows = sampleAt(1005.0);

  ASSERT_EQ(pidsOf(rows), (std::vector<std::int32_t>{812, 90})) << "list order, not sorted";
  const ProcessRow& row = rows[0];
  EXPECT_EQ(row.ppid, 1);
  EXPECT_EQ(row.name, "Editor");
  EXPECT_EQ(row.user, "admin");
  EXPECT_EQ(row.uid, 501u);
  EXPECT_EQ(row.path, "/Applications/Editor.app/Contents/MacOS/Editor");
  EXPECT_EQ(row.memory, 157286400u);
  EXPECT_EQ(row.threads, 14);
  EXPECT_FALSE(row.isStopped);
  EXPECT_EQ(row.started, Date::fromTimeIntervalSince1970(1700000000.25));
  EXPECT_EQ(row.cpuTimeSeconds, 3.5);
  EXPECT_EQ(row.status, "Sleeping") << "running state but no measured cpu";
  EXPECT_FALSE(row.noAccess);
  EXPECT_FALSE(row.isApp);
  for (const ProcessRow& each : rows) {
    expectAllRatesZero(each);
    EXPECT_EQ(each.status, "Sleeping");
  }

  // One listing, one prepare, then per process the four queries in order.
  EXPECT_EQ(fake.listCalls, 1);
  EXPECT_EQ(fake.prepared, (std::vector<std::vector<std::int32_t>>{{812, 90}}));
  const std::vector<FakeProcessSource::Query> expected = {
      {Kind::kBsd, 812}, {Kind::kTask, 812}, {Kind::kRusage, 812}, {Kind::kPath, 812},
      {Kind::kBsd, 90},  {Kind::kTask, 90},  {Kind::kRusage, 90},  {Kind::kPath, 90}};
  EXPECT_EQ(fake.queries, expected);
  EXPECT_EQ(fake.finishedAfter, (std::vector<std::size_t>{expected.size()})) << "finished once, after the last query";
  EXPECT_EQ(fake.userLookups, (std::vector<std::uint32_t>{501})) << "second process of uid 501 hits the cache";
}

TEST_F(ProcessSamplerTest, RatesAreDifferencesOverTheIntervalEvaluatedLeftToRight) {
  auto& process = fake.addProcess(42, "worker");
  // The queue gives one reading per sample, in order. Between them cpu time grows by 333333333 ns,
  // bytes by 7 and 3, energy by 7, and wakeups by (4 + 5) - (1 + 1) = 7.
  process.rusageQueue = {
      {.ri_user_time = 1000, .ri_system_time = 0, .ri_pkg_idle_wkups = 1, .ri_interrupt_wkups = 1,
       .ri_diskio_bytesread = 100, .ri_diskio_byteswritten = 10, .ri_billed_energy = 5},
      {.ri_user_time = 1000 + 200'000'000, .ri_system_time = 133'333'333, .ri_pkg_idle_wkups = 4,
       .ri_interrupt_wkups = 5, .ri_diskio_bytesread = 100 + 7, .ri_diskio_byteswritten = 10 + 3,
       .ri_billed_energy = 5 + 7},
  };
  // Just stores the first counters. The rates come from the second call, 2.5 s later.
  sampleAt(1001.0);
  const std::vector<ProcessRow> rows = sampleAt(1003.5);  // interval 2.5 s

  const ProcessRow& row = rowOf(rows, 42);
  // Each expectation is the formula in its own order; these operands round differently when the
  // order changes (for instance 333333333 * 100 / 2.5 / 1e9 is not the same double).
  EXPECT_EQ(row.cpu, 333333333.0 / 2.5 / 1e9 * 100);
  EXPECT_NE(row.cpu, 333333333.0 * 100 / 2.5 / 1e9) << "the test's operands no longer tell the orders apart";
  EXPECT_EQ(row.diskReadPerSec, 7.0 / 2.5);
  EXPECT_EQ(row.diskWritePerSec, 3.0 / 2.5);
  EXPECT_EQ(row.watts, 7.0 / 2.5 / 1e9);
  EXPECT_EQ(row.wakeupsPerSec, 7.0 / 2.5);
  // 333333333 ns in 2.5 s is about 13.3 % of a processor, well over the 0.5 % from which a process
  // counts as running.
  EXPECT_EQ(row.status, "Running");
}

TEST_F(ProcessSamplerTest, IntervalHasAFloorOfOneMillisecond) {
  struct Case {
    double secondSampleAt;  // the first is at 1001
    const char* why;
  };
  // The floor keeps the division away from zero and negative intervals. NaN needs its own care: a
  // comparison with it is false, so a plain "less than 0.001" test would let it through.
  const Case cases[] = {
      {1001.0, "same instant: zero interval"},
      {990.0, "wall clock set back: negative interval"},
      {1001.0004, "less than a millisecond"},
      {std::numeric_limits<double>::quiet_NaN(), "a broken clock: NaN would make every rate unencodable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    source.currentTime = Date{1000.0};
    // Five bytes more in the second reading, so with the floor in force the rate is 5 / 0.001 in
    // each case, whatever the clock said.
    source.addProcess(5).rusageQueue = {{.ri_diskio_bytesread = 10}, {.ri_diskio_bytesread = 15}};
    ProcessSampler sampler(std::move(owned));
    source.currentTime = Date{1001.0};
    sampler.sample();
    source.currentTime = Date{c.secondSampleAt};
    const std::vector<ProcessRow> rows = sampler.sample();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].diskReadPerSec, 5.0 / 0.001);
    EXPECT_EQ(sampler.lastInterval(), 0.001) << "the interval reported is the one the rates used";
  }
}

TEST_F(ProcessSamplerTest, IntervalRunsFromCreationToTheFirstSampleThenBetweenStarts) {
  // A process that was already known cannot exist before the first sample, so the first interval
  // only shows in the second sample's rates: they use the time since the first sample's start.
  fake.addProcess(5).rusageQueue = {{.ri_diskio_bytesread = 0}, {.ri_diskio_bytesread = 40}};
  EXPECT_EQ(sampler().lastInterval(), 0.0) << "no sample yet";
  sampleAt(1010.0);
  // The sampler was created at 1000 and sampled at 1010.
  EXPECT_EQ(sampler().lastInterval(), 10.0);
  const std::vector<ProcessRow> rows = sampleAt(1014.0);
  // 40 bytes over the 4 s between the two sample starts. Counting from creation would spread them
  // over 14 s.
  EXPECT_EQ(rowOf(rows, 5).diskReadPerSec, 10.0);
  EXPECT_EQ(sampler().lastInterval(), 4.0);
}

// A source that knows when it read its counters sets the interval: a read delayed after the
// sample's start (a reader waiting for a processor) would otherwise stretch one interval and shorten
// the next, and a steady 100% would show as 125% and then 75%.
TEST_F(ProcessSamplerTest, RatesRunBetweenTheMomentsTheCountersWereRead) {
  // A busy process that uses one processor: a second of CPU for every second of its counters' clock.
  fake.addProcess(5).rusageQueue = {{.ri_user_time = 1'500'000'000},
                                    {.ri_user_time = 4'000'000'000},
                                    {.ri_user_time = 5'500'000'000},
                                    {.ri_user_time = 6'500'000'000}};
  fake.countersTimes = {Date{1001.5}, Date{1004.0}, Date{1005.5}, std::nullopt};
  sampleAt(1001.0);
  // Started at 1003, read at 1004: 2.5 s of CPU over the 2.5 s between the reads.
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1003.0), 5).cpu, 100.0);
  EXPECT_EQ(sampler().lastInterval(), 2.5);
  // Started at 1005, read on time at 1005.5: 1.5 s over 1.5 s.
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1005.0), 5).cpu, 100.0);
  // A source that cannot say: the start of the sample, 1006.5.
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1006.5), 5).cpu, 100.0);
  EXPECT_EQ(sampler().lastInterval(), 1.0);
}

// A source that reads one process after another (one reader over 20,000 processes takes half a
// second) reads each process's counters some way after the pass's moment, and by a different amount
// each pass: the rates of a process whose record says when its counters were read run between its
// own two reads. Over the passes' moments a busy process here would show at 150% and then 50%.
TEST_F(ProcessSamplerTest, RatesRunBetweenTheMomentsEachProcessWasRead) {
  // Busy on one processor: its CPU time grows by a second per second of its reads' clock.
  FakeProcessSource::Process& busy = fake.addProcess(5);
  busy.rusageQueue = {{.ri_user_time = 1'000'000'000, .ri_diskio_bytesread = 0},
                      {.ri_user_time = 2'500'000'000, .ri_diskio_bytesread = 3'000},
                      {.ri_user_time = 3'000'000'000, .ri_diskio_bytesread = 4'000},
                      {.ri_user_time = 4'000'000'000, .ri_diskio_bytesread = 6'000},
                      {.ri_user_time = 5'000'000'000, .ri_diskio_bytesread = 7'000}};
  busy.readMoments = {Date{1001.0}, Date{1002.5}, Date{1003.0}, std::nullopt, Date{1005.0}};
  // Another process read with no moment of its own: the passes' interval, as before.
  fake.addProcess(6).rusageQueue = {{.ri_user_time = 0}, {.ri_user_time = 1'000'000'000}};
  fake.countersTimes = {Date{1001.0}, Date{1002.0}, Date{1003.0}, Date{1004.0}, Date{1005.0}};
  sampleAt(1000.5);
  // 1.5 s of CPU over the 1.5 s between its reads; the pass's interval was 1 s (150%).
  const std::vector<ProcessRow> second = sampleAt(1001.5);
  EXPECT_DOUBLE_EQ(rowOf(second, 5).cpu, 100.0);
  EXPECT_DOUBLE_EQ(rowOf(second, 5).diskReadPerSec, 2'000.0) << "every rate runs over the process's interval";
  EXPECT_DOUBLE_EQ(rowOf(second, 6).cpu, 100.0);
  EXPECT_EQ(sampler().lastInterval(), 1.0) << "the sample's own interval is still the passes'";
  // 0.5 s over 0.5 s; the pass's interval was 1 s (50%).
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1002.5), 5).cpu, 100.0);
  // A record without a moment, then one with: the passes' interval both times, since a rate needs
  // both ends.
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1003.5), 5).cpu, 100.0);
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1004.5), 5).cpu, 100.0);
}

// Two reads of one process at the same moment (or a clock stepped back between them) take the
// floor, as the sample's own interval does, rather than dividing by zero or going negative.
TEST_F(ProcessSamplerTest, AProcessReadTwiceAtOneMomentTakesTheFloor) {
  FakeProcessSource::Process& busy = fake.addProcess(5);
  busy.rusageQueue = {{.ri_user_time = 0}, {.ri_user_time = 1'000'000}, {.ri_user_time = 2'000'000}};
  busy.readMoments = {Date{1001.0}, Date{1001.0}, Date{1000.0}};
  fake.countersTimes = {Date{1001.0}, Date{1002.0}, Date{1003.0}};
  sampleAt(1000.5);
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1001.5), 5).cpu, 100.0) << "1 ms of CPU over the 1 ms floor";
  EXPECT_DOUBLE_EQ(rowOf(sampleAt(1002.5), 5).cpu, 100.0);
}

// A PID that an ended process left and a new one took between two samples: the new one's rates
// are not measured against the old one's counters (here it would show the old one's 1 s of CPU
// time less than its own 2 s as 100% of a processor). A start moved by the sources' re-reading of the boot instant (tens of
// milliseconds) is still the same process.
TEST_F(ProcessSamplerTest, APidTakenByANewProcessStartsItsRatesAfresh) {
  struct Case {
    double secondStart;  // the first is 1700000000.25
    double cpu;
    const char* why;
  };
  const Case cases[] = {
      {1700000000.25, 100.0, "the same process"},
      {1700000000.27, 100.0, "the boot instant read again, 20 ms on"},
      {1700000000.23, 100.0, "and 20 ms back"},
      {1700000090.0, 0.0, "a new process on the old one's PID"},
      {1699999000.0, 0.0, "a start that went back far"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    source.currentTime = Date{1000.0};
    auto& process = source.addProcess(7);
    process.bsd.pbi_start_tvsec = 1700000000;
    process.bsd.pbi_start_tvusec = 250000;
    process.rusageQueue = {{.ri_user_time = 1'000'000'000}, {.ri_user_time = 2'000'000'000}};
    ProcessSampler sampler(std::move(owned));
    source.currentTime = Date{1001.0};
    sampler.sample();
    const double whole = std::floor(c.secondStart);
    process.bsd.pbi_start_tvsec = static_cast<std::uint64_t>(whole);
    process.bsd.pbi_start_tvusec = static_cast<std::uint64_t>(std::llround((c.secondStart - whole) * 1e6));
    source.currentTime = Date{1002.0};
    const std::vector<ProcessRow> rows = sampler.sample();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].cpu, c.cpu, 1e-9);
  }
}

TEST_F(ProcessSamplerTest, ACounterThatWentBackwardsZeroesOnlyItsOwnRate) {
  const RusageInfo before = {.ri_user_time = 2'000'000'000, .ri_pkg_idle_wkups = 20, .ri_diskio_bytesread = 200,
                             .ri_diskio_byteswritten = 200, .ri_billed_energy = 2'000'000'000};
  struct Case {
    RusageInfo after;
    const char* zeroed;  // the one rate expected to be 0
  };
  // Every counter grows by an amount that gives a round rate over one second: 10^9 ns of cpu is
  // 100 %, 10^9 of energy is 1 watt, and there are 100 bytes each way and 10 wakeups.
  RusageInfo grown = before;
  grown.ri_user_time += 1'000'000'000;
  grown.ri_pkg_idle_wkups += 10;
  grown.ri_diskio_bytesread += 100;
  grown.ri_diskio_byteswritten += 100;
  grown.ri_billed_energy += 1'000'000'000;
  // Works on a copy of grown, so each case has one counter that fell while the others rose. An
  // unsigned subtraction of the fallen one would wrap to a huge rate.
  auto with = [&](auto change) {
    RusageInfo usage = grown;
    change(usage);
    return usage;
  };
  const Case cases[] = {
      {with([](RusageInfo& u) { u.ri_user_time = 1; }), "cpu"},
      {with([](RusageInfo& u) { u.ri_diskio_bytesread = 1; }), "diskReadPerSec"},
      {with([](RusageInfo& u) { u.ri_diskio_byteswritten = 1; }), "diskWritePerSec"},
      {with([](RusageInfo& u) { u.ri_billed_energy = 1; }), "watts"},
      {with([](RusageInfo& u) { u.ri_pkg_idle_wkups = 1; }), "wakeupsPerSec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zeroed);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    source.addProcess(9).rusageQueue = {before, c.after};
    ProcessSampler sampler(std::move(owned));
    source.currentTime = Date{1001.0};
    sampler.sample();
    source.currentTime = Date{1002.0};
    const ProcessRow row = sampler.sample().at(0);
    // A std::string, so that == below compares the text and not the addresses of two literals.
    const std::string zeroed = c.zeroed;
    EXPECT_EQ(row.cpu, zeroed == "cpu" ? 0.0 : 100.0);
    EXPECT_EQ(row.diskReadPerSec, zeroed == "diskReadPerSec" ? 0.0 : 100.0);
    EXPECT_EQ(row.diskWritePerSec, zeroed == "diskWritePerSec" ? 0.0 : 100.0);
    EXPECT_EQ(row.watts, zeroed == "watts" ? 0.0 : 1.0);
    EXPECT_EQ(row.wakeupsPerSec, zeroed == "wakeupsPerSec" ? 0.0 : 10.0);
  }
}

TEST_F(ProcessSamplerTest, MemoryThreadsAndNoAccessFollowWhichQueriesSucceeded) {
  struct Case {
    bool usage;
    bool task;
    std::uint64_t memory;
    std::int32_t threads;
    bool noAccess;
    const char* why;
  };
  const Case cases[] = {
      {true, true, 5000, 8, false, "both: footprint and thread count"},
      {true, false, 5000, 0, false, "usage only: footprint, no threads"},
      {false, true, 7000, 8, false, "task only: resident size and threads"},
      {false, false, 0, 0, true, "neither: no access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    auto& process = source.addProcess(3);
    process.task = {.pti_resident_size = 7000, .pti_threadnum = 8};
    process.taskRead = c.task;
    process.rusage = {.ri_user_time = 2'000'000'000, .ri_phys_footprint = 5000};
    process.rusageRead = c.usage;
    ProcessSampler sampler(std::move(owned));
    const ProcessRow row = sampler.sample().at(0);
    EXPECT_EQ(row.memory, c.memory);
    EXPECT_EQ(row.threads, c.threads);
    EXPECT_EQ(row.noAccess, c.noAccess);
    EXPECT_EQ(row.cpuTimeSeconds, c.usage ? 2.0 : 0.0);
  }
}

TEST(ProcessSamplerRecycling, ARowWrittenOverHoldsNothingOfItsEarlierProcess) {
  // A process with every field set and rates measured, whose rows are given back; then, on the
  // rows' room, a process that gives as little as a row can hold.
  auto owned = std::make_unique<FakeProcessSource>();
  FakeProcessSource& source = *owned;
  source.users[501] = "a-user-name-longer-than-fifteen";
  auto& rich = source.addProcess(10, "rich", 501);
  rich.bsd.pbi_ppid = 1;
  rich.bsd.pbi_status = kStatusStopped;
  rich.bsd.pbi_start_tvsec = 1700000000;
  rich.task = {.pti_resident_size = 4096, .pti_threadnum = 14};
  rich.rusageQueue = {{.ri_user_time = 1, .ri_phys_footprint = 99, .ri_diskio_bytesread = 1, .ri_diskio_byteswritten = 1,
                       .ri_billed_energy = 1},
                      {.ri_user_time = 4'000'000'000, .ri_pkg_idle_wkups = 50, .ri_phys_footprint = 99,
                       .ri_diskio_bytesread = 5000, .ri_diskio_byteswritten = 7000, .ri_billed_energy = 9'000'000'000}};
  rich.path = "/opt/a/rather/long/path/to/the/rich-executable";
  source.pids = {10};
  source.currentTime = Date{1000.0};
  ProcessSampler sampler(std::move(owned));
  source.currentTime = Date{1001.0};
  sampler.recycle(sampler.sample());
  source.currentTime = Date{1002.0};
  std::vector<ProcessRow> richRows = sampler.sample();
  ASSERT_EQ(richRows.size(), 1u);
  ASSERT_GT(richRows[0].cpu, 0.0) << "the earlier process's rates were measured";
  sampler.recycle(std::move(richRows));

  // The same sparse process through a sampler that never had rows given back.
  const auto sparse = [](FakeProcessSource& fake) {
    auto& process = fake.addProcess(20, "k");
    process.taskRead = false;
    process.rusageRead = false;
    process.pathRead = false;
    fake.pids = {20};
  };
  source.processes.clear();
  sparse(source);
  source.currentTime = Date{1003.0};
  const std::vector<ProcessRow> rows = sampler.sample();

  auto freshOwned = std::make_unique<FakeProcessSource>();
  sparse(*freshOwned);
  ProcessSampler fresh(std::move(freshOwned));
  const std::vector<ProcessRow> expected = fresh.sample();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(rows[0].path, "");
  EXPECT_EQ(rows[0].status, "Sleeping");
  EXPECT_EQ(rows[0].memory, 0u);
}

TEST_F(ProcessSamplerTest, StatusTextAndStoppedFlag) {
  struct Case {
    std::uint32_t pbiStatus;
    std::uint64_t cpuNanosecondsInOneSecond;  // cpu = this / 1e7 percent
    const char* status;
    bool isStopped;
    const char* why;
  };
  // The stopped and zombie states win over cpu; for the others listed here cpu alone decides, and
  // it must exceed 0.5. 5000000 ns in one second is exactly 0.5 %, 5000001 is just above.
  const Case cases[] = {
      {3, 5'000'000, "Sleeping", false, "exactly 0.5 % is not running"},
      {3, 5'000'001, "Running", false, "just above 0.5 %"},
      {2, 0, "Sleeping", false, "the platform's running state alone does not count"},
      {0, 900'000'000, "Running", false, "an unknown state goes by cpu"},
      {4, 900'000'000, "Stopped", true, "stopped whatever its cpu"},
      {4, 0, "Stopped", true, "stopped and idle"},
      {5, 900'000'000, "Zombie", false, "a zombie is not stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    auto& process = source.addProcess(11);
    process.bsd.pbi_status = c.pbiStatus;
    // Starting from 0, the second reading is itself the difference over one second.
    process.rusageQueue = {{.ri_user_time = 0}, {.ri_user_time = c.cpuNanosecondsInOneSecond}};
    ProcessSampler sampler(std::move(owned));
    source.currentTime = Date{1001.0};
    sampler.sample();
    source.currentTime = Date{1002.0};
    const ProcessRow row = sampler.sample().at(0);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.isStopped, c.isStopped);
  }
}

TEST_F(ProcessSamplerTest, SkipsNonPositivePidsAndUnreadableProcessesAndForgetsThem) {
  fake.addProcess(7).rusage = {.ri_diskio_bytesread = 500};
  fake.addProcess(8);
  fake.pids = {0, -3, 7, 8};
  sampleAt(1001.0);

  fake.processes[7].bsdRead = false;
  fake.queries.clear();
  const std::vector<ProcessRow> second = sampleAt(1002.0);
  EXPECT_EQ(pidsOf(second), (std::vector<std::int32_t>{8}));
  // No query at all for 0 or -3; nothing after the failed BSD query of 7.
  const std::vector<FakeProcessSource::Query> expected = {
      {Kind::kBsd, 7}, {Kind::kBsd, 8}, {Kind::kTask, 8}, {Kind::kRusage, 8}, {Kind::kPath, 8}};
  EXPECT_EQ(fake.queries, expected);

  // 7 readable again with higher counters: its old counters were dropped, so it is first seen.
  fake.processes[7].bsdRead = true;
  fake.processes[7].rusage.ri_diskio_bytesread = 900;
  const std::vector<ProcessRow> third = sampleAt(1003.0);
  expectAllRatesZero(rowOf(third, 7));
}

TEST_F(ProcessSamplerTest, AProcessMissingFromOneSampleIsFirstSeenWhenItReturns) {
  fake.addProcess(21).rusage = {.ri_diskio_bytesread = 100};
  fake.addProcess(22).rusage = {.ri_diskio_bytesread = 100};
  sampleAt(1001.0);
  // Leaves 21 out of one listing although the process itself is unchanged.
  fake.pids = {22};
  sampleAt(1002.0);
  fake.pids = {21, 22};
  fake.processes[21].rusage.ri_diskio_bytesread = 300;
  fake.processes[22].rusage.ri_diskio_bytesread = 300;
  const std::vector<ProcessRow> rows = sampleAt(1003.0);
  expectAllRatesZero(rowOf(rows, 21));
  // 22 was in the sample before with 100 bytes, so it gets (300 - 100) / 1 s, while 21 grew by the
  // same amount and shows nothing.
  EXPECT_EQ(rowOf(rows, 22).diskReadPerSec, 200.0);
}

TEST_F(ProcessSamplerTest, AFailedListingGivesNoRowsAndEmptiesPrevious) {
  struct Case {
    std::optional<std::vector<std::int32_t>> listing;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, "the listing fails"},
      {std::vector<std::int32_t>{}, "no process listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    source.addProcess(31).rusage = {.ri_diskio_bytesread = 100};
    ProcessSampler sampler(std::move(owned));
    source.currentTime = Date{1001.0};
    ASSERT_EQ(sampler.sample().size(), 1u);

    source.listings = {c.listing};
    source.listCalls = 0;
    source.queries.clear();
    source.currentTime = Date{1002.0};
    const int nowCallsBefore = source.nowCalls;
    EXPECT_TRUE(sampler.sample().empty());
    EXPECT_EQ(source.listCalls, 1);
    EXPECT_TRUE(source.queries.empty());
    EXPECT_EQ(source.nowCalls, nowCallsBefore + 1) << "the clock is read even when the listing fails";

    source.processes[31].rusage.ri_diskio_bytesread = 400;
    source.currentTime = Date{1003.0};
    const std::vector<ProcessRow> rows = sampler.sample();
    ASSERT_EQ(rows.size(), 1u);
    expectAllRatesZero(rows[0]);
  }
}

TEST_F(ProcessSamplerTest, ForgettingEndedProcessesKeepsTheRatesOfTheLiveOnesExact) {
  // Listed by the source's own listing, or by the sampler's when the source has none.
  struct Case {
    std::optional<std::vector<std::int32_t>> livePids;
    int listCalls;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, 1, "the sampler lists the PIDs itself"},
      {std::vector<std::int32_t>{9, 3, 1, 4}, 0, "the source lists them, in its own order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    for (const std::int32_t pid : {1, 2, 3}) {
      source.addProcess(pid).rusageQueue = {{.ri_user_time = 1'000'000'000, .ri_diskio_bytesread = 100},
                                            {.ri_user_time = 2'000'000'000, .ri_diskio_bytesread = 500}};
    }
    source.currentTime = Date{1000.0};
    ProcessSampler sampler(std::move(owned));
    source.currentTime = Date{1001.0};
    ASSERT_EQ(sampler.sample().size(), 3u);

    // 2 has ended; 4 and 9 started after the sample, so there is nothing of them to keep.
    source.pids = {1, 3, 4, 9};
    source.livePids = c.livePids;
    source.listCalls = 0;
    source.queries.clear();
    const int nowCalls = source.nowCalls;
    sampler.forgetEndedProcesses();
    EXPECT_EQ(source.forgetEndedCalls, 1);
    EXPECT_EQ(sampler.rememberedProcesses(), 2u);
    EXPECT_EQ(source.listCalls, c.listCalls);
    EXPECT_TRUE(source.queries.empty()) << "no process is read";
    EXPECT_EQ(source.nowCalls, nowCalls) << "the interval still runs from the last sample";

    // Measured over the whole interval from the sample before: one processor, 200 bytes per second.
    source.pids = {1, 2, 3};
    source.currentTime = Date{1003.0};
    const std::vector<ProcessRow> rows = sampler.sample();
    for (const std::int32_t pid : {1, 3}) {
      EXPECT_EQ(rowOf(rows, pid).cpu, 50.0) << pid;
      EXPECT_EQ(rowOf(rows, pid).diskReadPerSec, 200.0) << pid;
    }
    // Were 2 listed again, it would be a process first seen: its counters are gone.
    expectAllRatesZero(rowOf(rows, 2));
  }
}

TEST_F(ProcessSamplerTest, ForgettingWithoutALivingPidForgetsNothing) {
  struct Case {
    std::optional<std::vector<std::int32_t>> livePids;
    std::optional<std::vector<std::int32_t>> listing;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "no listing of the source's, and the sampler's fails"},
      {std::nullopt, std::vector<std::int32_t>{}, "the sampler's listing is empty"},
      {std::vector<std::int32_t>{}, std::vector<std::int32_t>{5}, "the source lists none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    source.addProcess(5).rusageQueue = {{.ri_diskio_bytesread = 100}, {.ri_diskio_bytesread = 300}};
    ProcessSampler sampler(std::move(owned));
    source.currentTime = Date{1001.0};
    ASSERT_EQ(sampler.sample().size(), 1u);

    source.livePids = c.livePids;
    source.listings = {c.listing};
    sampler.forgetEndedProcesses();
    EXPECT_EQ(sampler.rememberedProcesses(), 1u);
    source.listings.clear();
    source.currentTime = Date{1002.0};
    EXPECT_EQ(rowOf(sampler.sample(), 5).diskReadPerSec, 200.0);
  }
}

TEST_F(ProcessSamplerTest, AllPIDsPassesTheListingThroughAndAFailureGivesNone) {
  fake.listings = {std::vector<std::int32_t>{9, 0, 9, -4}};
  EXPECT_EQ(sampler().allPIDs(), (std::vector<std::int32_t>{9, 0, 9, -4})) << "zeros, repeats and negatives";
  fake.listings = {std::nullopt};
  EXPECT_TRUE(sampler().allPIDs().empty());
}

TEST_F(ProcessSamplerTest, SamplePreparesTheListingItQueries) {
  for (std::int32_t pid = 1; pid <= 100; ++pid) fake.addProcess(pid);
  fake.pids.insert(fake.pids.begin(), {0, -2});
  const std::vector<ProcessRow> rows = sampleAt(1001.0);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.back().pid, 100);
  ASSERT_EQ(fake.prepared.size(), 1u);
  EXPECT_EQ(fake.prepared[0], fake.pids) << "as listed, before any query";
  EXPECT_EQ(fake.finishedAfter, (std::vector<std::size_t>{400u}));
}

// A source that reads every process in one pass gives the sampler its records in one call, and is
// asked nothing per process.
class OnePassSource : public FakeProcessSource {
 public:
  std::vector<ProcessRecord> records;
  bool fails = false;
  int readAllCalls = 0;

  Result<std::vector<ProcessRecord>> readAll() override {
    ++readAllCalls;
    if (fails) return Result<std::vector<ProcessRecord>>::failure("scripted pass failure");
    return records;
  }
};

TEST(ProcessSamplerOnePass, RowsComeFromTheRecordsOfOneCall) {
  auto owned = std::make_unique<OnePassSource>();
  OnePassSource& source = *owned;
  const auto record = [](std::int32_t pid, std::string path, bool task, bool usage) {
    ProcessRecord made;
    made.pid = pid;
    FakeProcessSource::setName(made.bsd, "kname");
    made.bsd.pbi_uid = 501;
    if (task) made.task = TaskInfo{.pti_resident_size = 7000, .pti_threadnum = 3};
    if (usage) made.usage = RusageInfo{.ri_user_time = 1'000'000'000, .ri_phys_footprint = 5000};
    made.path = std::move(path);
    return made;
  };
  source.records = {record(0, "/bin/zero", true, true),
                    record(-1, "/bin/group", true, true),
                    record(40, "/usr/bin/editor", true, true),
                    record(41, "", true, false),
                    record(42, "/opt/b\xFFn", false, false),
                    record(43, "/" + std::string(4095, 'q'), true, true),
                    record(40, "/usr/bin/editor", true, true)};
  source.users[501] = "admin";
  ProcessSampler sampler(std::move(owned));
  source.currentTime = Date{1001.0};
  const std::vector<ProcessRow> rows = sampler.sample();

  EXPECT_EQ(source.readAllCalls, 1);
  EXPECT_EQ(source.listCalls, 0);
  EXPECT_TRUE(source.queries.empty()) << "no query per process";
  EXPECT_TRUE(source.prepared.empty());
  std::vector<std::int32_t> pids;
  for (const ProcessRow& row : rows) pids.push_back(row.pid);
  EXPECT_EQ(pids, (std::vector<std::int32_t>{40, 41, 42, 43, 40})) << "no row for a PID of 0 or below; duplicates kept";
  EXPECT_EQ(rows[0].path, "/usr/bin/editor");
  EXPECT_EQ(rows[0].name, "editor");
  EXPECT_EQ(rows[0].user, "admin");
  EXPECT_EQ(rows[0].memory, 5000u);
  EXPECT_EQ(rows[0].cpuTimeSeconds, 1.0);
  EXPECT_EQ(rows[1].name, "kname") << "no path: its own name";
  EXPECT_EQ(rows[1].memory, 7000u) << "no usage: the resident size";
  EXPECT_EQ(rows[1].threads, 3);
  EXPECT_FALSE(rows[1].noAccess);
  EXPECT_TRUE(rows[2].noAccess) << "neither task nor usage";
  EXPECT_EQ(rows[2].path, "/opt/b" + kReplacement + "n");
  EXPECT_EQ(rows[3].path, "") << "4096 bytes: a path that may be cut off is not used";
  EXPECT_EQ(rows[3].name, "kname");
  EXPECT_EQ(sampler.access().size(), rows.size());

  // A failed pass gives no rows and leaves nothing to measure the next against.
  source.fails = true;
  source.currentTime = Date{1002.0};
  EXPECT_TRUE(sampler.sample().empty());
  EXPECT_EQ(sampler.rememberedProcesses(), 0u);
}

// Each process is compared with its own last counters whatever order the listings come in: one in
// increasing order, one jumping back and forth across it, with processes gone and new ones between.
TEST_F(ProcessSamplerTest, RatesFollowEachPidWhateverTheListingOrder) {
  std::vector<std::int32_t> first;
  // 10, 13 and so on up to 397, 130 pids in all. The gaps of three leave room for new pids that
  // can't collide with old ones.
  for (std::int32_t pid = 10; pid < 400; pid += 3) first.push_back(pid);
  for (const std::int32_t pid : first) fake.addProcess(pid).rusage = {.ri_diskio_bytesread = 1000};
  fake.pids = first;
  sampleAt(1001.0);

  // Far ends first, then the middle; a third of the old ones gone, new ones among them.
  std::vector<std::int32_t> second;
  // Pairs one pid from the top with one from the bottom and moves inwards, so the listing keeps
  // jumping. 22 of the 130 old pids are left out, those where i is a multiple of 3.
  for (std::size_t i = 0, j = first.size() - 1; i < j; ++i, --j) {
    second.push_back(first[j]);
    second.push_back(first[i] + 1);  // new
    if (i % 3 != 0) second.push_back(first[i]);
  }
  second.push_back(5);  // new, below every old one
  for (const std::int32_t pid : second) {
    auto& process = fake.processes[pid];
    // Makes the expected rate equal to the pid, since every old process stood at 1000. A row
    // compared with a neighbour's counters would still match if all grew alike, but the order and
    // the pid must agree here.
    process.rusage.ri_diskio_bytesread = 1000 + static_cast<std::uint64_t>(pid);
  }
  fake.pids = second;
  const std::vector<ProcessRow> rows = sampleAt(1002.0);
  ASSERT_EQ(pidsOf(rows), second);
  for (const ProcessRow& row : rows) {
    const bool old = std::find(first.begin(), first.end(), row.pid) != first.end();
    // A new process's first counters are 1000 + pid, but it has nothing to be compared with.
    EXPECT_EQ(row.diskReadPerSec, old ? static_cast<double>(row.pid) : 0.0) << "pid " << row.pid;
  }

  // And what the jumbled listing left is found again in order.
  std::vector<std::int32_t> third = second;
  std::sort(third.begin(), third.end());
  // Adds twice the pid to each counter, so the rate to expect after one second again identifies
  // the process.
  for (const std::int32_t pid : third) fake.processes[pid].rusage.ri_diskio_bytesread += 2 * static_cast<std::uint64_t>(pid);
  fake.pids = third;
  // The processes that were new in the second sample have counters by now, so no row is zero here;
  // pid 5, for example, gives 10.
  for (const ProcessRow& row : sampleAt(1003.0)) EXPECT_EQ(row.diskReadPerSec, 2.0 * row.pid) << "pid " << row.pid;
}

TEST_F(ProcessSamplerTest, ADuplicatedPidGivesTwoRowsComparedWithTheSameOldCounters) {
  auto& process = fake.addProcess(5);
  // The readings are used up one per query, not one per sample, so the doubled pid takes two of
  // them in the second sample.
  process.rusageQueue = {
      {.ri_diskio_bytesread = 10},   // sample 1
      {.ri_diskio_bytesread = 100},  // sample 2, first occurrence
      {.ri_diskio_bytesread = 50},   // sample 2, second occurrence: the one stored
      {.ri_diskio_bytesread = 150},  // sample 3
  };
  sampleAt(1001.0);
  fake.pids = {5, 5};
  const std::vector<ProcessRow> second = sampleAt(1002.0);
  ASSERT_EQ(pidsOf(second), (std::vector<std::int32_t>{5, 5}));
  // 100 - 10. The second row is 50 - 10 = 40; it would be 0 if it were compared with the first
  // occurrence, because 50 is below 100. The counters being gathered thus stay apart from those
  // compared with.
  EXPECT_EQ(second[0].diskReadPerSec, 90.0);
  EXPECT_EQ(second[1].diskReadPerSec, 40.0) << "compared with sample 1, not with the first occurrence";

  fake.pids = {5};
  const std::vector<ProcessRow> third = sampleAt(1003.0);
  // 150 - 50. Keeping the first occurrence would give 50.
  EXPECT_EQ(rowOf(third, 5).diskReadPerSec, 100.0) << "the later occurrence's counters were kept";
}

TEST_F(ProcessSamplerTest, ANewProcessOnAReusedPidIsMatchedWithTheOldCounters) {
  auto& process = fake.addProcess(77, "old");
  // A new process starts its counters low, so two of the three fall. The written bytes happen to
  // be higher, 30 against 10.
  process.rusageQueue = {
      {.ri_user_time = 9'000'000'000, .ri_diskio_bytesread = 1000, .ri_diskio_byteswritten = 10},
      {.ri_user_time = 1'000, .ri_diskio_bytesread = 5, .ri_diskio_byteswritten = 30},
  };
  sampleAt(1001.0);
  const ProcessRow row = rowOf(sampleAt(1002.0), 77);
  EXPECT_EQ(row.cpu, 0.0);
  EXPECT_EQ(row.diskReadPerSec, 0.0);
  // The counters are matched by pid, so the 30 bytes are set against the earlier 10 and 20 is
  // reported, while the counters that fell give 0.
  EXPECT_EQ(row.diskWritePerSec, 20.0);
}

TEST_F(ProcessSamplerTest, UsageFailingThenSucceedingReportsLifetimeTotalsOverTheInterval) {
  auto& process = fake.addProcess(13);
  process.task = {.pti_resident_size = 64, .pti_threadnum = 2};
  process.rusageRead = false;
  process.rusage = {.ri_user_time = 4'000'000'000, .ri_diskio_bytesread = 800};
  const ProcessRow first = rowOf(sampleAt(1001.0), 13);
  expectAllRatesZero(first);
  EXPECT_EQ(first.cpuTimeSeconds, 0.0);
  EXPECT_EQ(first.memory, 64u);
  EXPECT_EQ(first.threads, 2);
  EXPECT_FALSE(first.noAccess);

  process.rusageRead = true;
  const ProcessRow second = rowOf(sampleAt(1003.0), 13);  // interval 2 s; zeros were stored
  EXPECT_EQ(second.cpu, 4'000'000'000.0 / 2 / 1e9 * 100);
  EXPECT_EQ(second.diskReadPerSec, 400.0);
  EXPECT_EQ(second.cpuTimeSeconds, 4.0);
}

TEST_F(ProcessSamplerTest, TimebaseConvertsThroughADouble) {
  // Has to be set before the first sampleAt, which creates the sampler.
  fake.timebaseValue = {125, 3};
  // 195 units x (125.0 / 3) is 8124.999...: truncated to 8124, where exact integer arithmetic
  // would give 8125.
  fake.addProcess(2).rusage = {.ri_user_time = 100, .ri_system_time = 95};
  const ProcessRow row = rowOf(sampleAt(1001.0), 2);
  EXPECT_EQ(row.cpuTimeSeconds, 8124.0 / 1e9);
  EXPECT_EQ(fake.timebaseCalls, 1);
}

TEST_F(ProcessSamplerTest, OutOfRangeCountersDoNotWrapOrCrash) {
  struct Case {
    Timebase timebase;
    std::uint64_t user;
    std::uint64_t system;
    double cpuTimeSeconds;
    const char* why;
  };
  // 2^64 / 10^9, about 18446744073.7 seconds, because the largest counter rounds up when it
  // becomes a double.
  const double saturated = static_cast<double>(kMaxU64) / 1e9;
  // Each case passes through a conversion that has no defined result in C++ when the double is NaN
  // or at least 2^64, so both must be caught before the cast. For the third, 2^40 * 4294967295 is
  // about 4.7 * 10^21.
  const Case cases[] = {
      {{1, 1}, kMaxU64, 5, saturated, "user + system above 2^64 - 1 saturates"},
      {{1, 1}, kMaxU64, 0, saturated, "2^64 - 1 as a double is 2^64: saturates, no undefined cast"},
      {{0xFFFFFFFF, 1}, 1ull << 40, 0, saturated, "product above 2^64 saturates"},
      {{1, 0}, 5, 0, saturated, "x/0 timebase is infinite: saturates"},
      {{1, 0}, 0, 0, 0.0, "infinite timebase times 0 is NaN: 0"},
      {{0, 0}, 5, 0, 0.0, "0/0 timebase is NaN: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto owned = std::make_unique<FakeProcessSource>();
    FakeProcessSource& source = *owned;
    source.timebaseValue = c.timebase;
    source.addProcess(4).rusage = {.ri_user_time = c.user, .ri_system_time = c.system};
    ProcessSampler sampler(std::move(owned));
    const std::vector<ProcessRow> first = sampler.sample();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].cpuTimeSeconds, c.cpuTimeSeconds);
    source.currentTime = Date{1001.0};
    const std::vector<ProcessRow> second = sampler.sample();
    ASSERT_EQ(second.size(), 1u);
    // The saturated value is the same in both samples, so the difference is 0 even where the time
    // itself is capped.
    EXPECT_EQ(second[0].cpu, 0.0) << "unchanged counters";
  }
}

TEST_F(ProcessSamplerTest, WakeupSumSaturatesInsteadOfWrapping) {
  fake.addProcess(6).rusageQueue = {
      {.ri_pkg_idle_wkups = 10},
      {.ri_pkg_idle_wkups = kMaxU64, .ri_interrupt_wkups = 5},  // wrapping would give 4 < 10
  };
  sampleAt(1001.0);
  const ProcessRow row = rowOf(sampleAt(1002.0), 6);
  // The sum is capped at the maximum and then 10 is subtracted, over an interval of one second.
  EXPECT_EQ(row.wakeupsPerSec, static_cast<double>(kMaxU64 - 10));
}

TEST_F(ProcessSamplerTest, ParentPidsBeyondTheSignedRangeBecomeZero) {
  struct Case {
    std::uint32_t pbiPpid;
    std::int32_t ppid;
    const char* why;
  };
  // Values up to 0x7FFFFFFF pass unchanged. Above that a conversion to int32_t would come out
  // negative, so 0, the value for "no parent", is used instead.
  const Case cases[] = {
      {0, 0, "no parent"},
      {1, 1, "ordinary parent"},
      {0x7FFFFFFF, 0x7FFFFFFF, "largest signed value"},
      {0x80000000, 0, "one past: would read as a negative process group"},
      {0xFFFFFFFF, 0, "would read as -1, every process"},
  };
  std::int32_t pid = 100;
  // Pids count up from 100 in the order of the cases and the rows keep the listing order, so
  // rows[i] belongs to cases[i].
  for (const Case& c : cases) fake.addProcess(pid++).bsd.pbi_ppid = c.pbiPpid;
  const std::vector<ProcessRow> rows = sampleAt(1001.0);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].ppid, cases[i].ppid) << cases[i].why;
}

TEST_F(ProcessSamplerTest, UserNamesAreLookedUpOncePerUidWithADecimalFallBack) {
  // 501 and 4294967295 have no entry, so their names fall back to the digits of the uid.
  fake.users[0] = "root";
  fake.users[77] = std::string("caf\xC3");  // cut in the middle of a character
  fake.users[88] = std::string();           // an entry with an empty name
  fake.addProcess(1, "a", 0);
  fake.addProcess(2, "b", 501);
  fake.addProcess(3, "c", 501);
  fake.addProcess(4, "d", 77);
  fake.addProcess(5, "e", 88);
  fake.addProcess(6, "f", 4294967295u);
  std::vector<ProcessRow> rows = sampleAt(1001.0);
  EXPECT_EQ(rowOf(rows, 1).user, "root");
  EXPECT_EQ(rowOf(rows, 2).user, "501");
  EXPECT_EQ(rowOf(rows, 3).user, "501");
  EXPECT_EQ(rowOf(rows, 4).user, "caf" + kReplacement);
  // An empty name is treated like a missing one.
  EXPECT_EQ(rowOf(rows, 5).user, "88");
  EXPECT_EQ(rowOf(rows, 6).user, "4294967295") << "no sign";

  // A user created or renamed later keeps its first answer.
  fake.users[501] = "newcomer";
  // Changes a name that was found, while the line above fills in one that was missing; neither may
  // show in the next sample.
  fake.users[0] = "renamed";
  rows = sampleAt(1002.0);
  EXPECT_EQ(rowOf(rows, 2).user, "501");
  EXPECT_EQ(rowOf(rows, 1).user, "root");
  EXPECT_EQ(sampler().userName(501), "501");
  // One lookup per uid, in the order first met. Two processes, a second sample and a direct call
  // all asked for 501, so the cache also has to remember answers that were a fall-back.
  EXPECT_EQ(fake.userLookups, (std::vector<std::uint32_t>{0, 501, 77, 88, 4294967295u}));
}

TEST_F(ProcessSamplerTest, PathFailureNamesTheProcessFromItsBsdName) {
  struct Case {
    bool pathRead;
    std::string path;
    std::string expectedPath;
    std::string expectedName;
    const char* why;
  };
  const std::string longest(4095, 'p');
  const Case cases[] = {
      {true, "/usr/sbin/cupsd", "/usr/sbin/cupsd", "cupsd", "path known: named after it, not pbi_name"},
      {false, "/usr/sbin/cupsd", "", "kname", "query fails"},
      {true, "", "", "kname", "success with an empty path"},
      {true, "/" + longest.substr(1), "/" + longest.substr(1), longest.substr(1), "4095 bytes, the longest"},
      {true, std::string(4096, 'q'), "", "kname", "4096 bytes: a path that may be cut off is not used"},
      {true, std::string("/usr/bin/a\0junk", 15), "/usr/bin/a", "a", "a NUL ends the path"},
      {true, std::string("/opt/a\0/and/then/some/junk", 26), "/opt/a", "a", "a NUL among the first eight bytes"},
      {true, std::string(4100, 'r').replace(0, 9, "/srv/bin\0", 9), "/srv/bin", "bin",
       "a NUL ends a path that is longer than the limit only after it"},
      {true, "/opt/caf\xC3\xA9/b\xFFn", "/opt/caf\xC3\xA9/b" + kReplacement + "n", "b" + kReplacement + "n",
       "ill-formed byte replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto& process = fake.addProcess(50, "kname");
    process.pathRead = c.pathRead;
    process.path = c.path;
    fake.pids = {50};
    const ProcessRow row = rowOf(sampleAt(1001.0), 50);
    EXPECT_EQ(row.path, c.expectedPath);
    EXPECT_EQ(row.name, c.expectedName);
    EXPECT_EQ(sampler().path(50), c.expectedPath);
  }
}

TEST(ProcessSamplerShortName, LastPathComponentElseBsdName) {
  struct Case {
    std::string path;
    std::string expected;
    const char* why;
  };
  // Slashes at the end are dropped before the last part is taken, so "/a//b//" gives "b". A path
  // of slashes alone would leave nothing and gives "/". Only the empty path falls back to the BSD
  // name.
  const Case cases[] = {
      {"/usr/bin/top", "top", "plain"},
      {"/usr/bin/", "bin", "trailing slash ignored"},
      {"/a//b//", "b", "repeated slashes"},
      {"/", "/", "root alone"},
      {"///", "/", "slashes alone"},
      {"top", "top", "no slash"},
      {"/Applications/My App.app/Contents/MacOS/My App", "My App", "spaces kept"},
      {"", "bsdname", "empty path: pbi_name"},
  };
  BsdInfo bsd;
  FakeProcessSource::setName(bsd, "bsdname");
  for (const Case& c : cases) EXPECT_EQ(ProcessSampler::shortName(bsd, c.path), c.expected) << c.why;
}

TEST(ProcessSamplerShortName, DecodesBsdNameReplacingMaximalSubparts) {
  const std::string R = kReplacement;
  struct Case {
    std::string bytes;
    std::string expected;
    const char* why;
  };
  // In the mixed example F1 80 80, E1 80 and C2 are each a sequence cut short and give one mark
  // apiece. The later 80 BF are two stray continuation bytes and give two.
  const Case cases[] = {
      {"", "", "empty name"},
      {"launchd", "launchd", "ASCII"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "two-byte character kept"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", "four-byte character kept"},
      {"\x80", R, "lone continuation byte"},
      {"\xC0\xAF", R + R, "C0 is never a lead: two subparts"},
      {"\xE0\x80\x80", R + R + R, "overlong three-byte form: each byte alone"},
      {"\xED\xA0\x80", R + R + R, "surrogate: each byte alone"},
      {"\xE2\x82" "a", R + "a", "cut three-byte sequence: one replacement"},
      {"\xF0\x9F\x98", R, "cut four-byte sequence at the end: one replacement"},
      {"\xF4\x90\x80\x80", R + R + R + R, "above U+10FFFF: each byte alone"},
      {"\xF5\x80", R + R, "F5 is never a lead"},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d",
       "the standard's mixed example"},
      {std::string(31, 'n'), std::string(31, 'n'), "longest name with its NUL"},
  };
  for (const Case& c : cases) {
    // A fresh record per case, so that no bytes of a longer earlier name remain behind a shorter
    // one.
    BsdInfo bsd;
    FakeProcessSource::setName(bsd, c.bytes);
    // The empty path forces the fall-back to pbi_name, which is the decoding under test.
    EXPECT_EQ(ProcessSampler::shortName(bsd, ""), c.expected) << c.why;
  }
  BsdInfo full;
  // Fills all 32 bytes, so reading has to stop at the size of the field; a search for the NUL
  // alone would run past it.
  std::memset(full.pbi_name, 'x', sizeof full.pbi_name);
  EXPECT_EQ(ProcessSampler::shortName(full, ""), std::string(32, 'x')) << "no NUL: the whole field";
  BsdInfo early;
  // Copies five bytes including the NUL in the middle, so "cd" is present in the field but lies
  // behind the end of the name.
  std::memcpy(early.pbi_name, "ab\0cd", 5);
  EXPECT_EQ(ProcessSampler::shortName(early, ""), "ab") << "up to the first NUL";
}

}  // namespace
}  // namespace pelio
