// Tests of the /proc text parsers, the start-time arithmetic and the taskstats reply reader.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioPlatform/linux/ProcTextRecords.h"
#include "PelioPlatform/linux/Taskstats.h"

namespace pelio::platform {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The stat line of a sleeping shell: utime 12, stime 34, 3 threads, started at tick 5678, 910 pages.
constexpr const char* kShellStat =
    "4242 (bash) S 4000 4242 4242 34816 4300 4194560 2563 18 0 0 12 34 0 0 20 0 3 0 5678 9388032 910 "
    "18446744073709551615 94558123401216 94558124300000 140731234567890 0 0 0 65536 3670020 1266777851 0 0 0 17 3 0 0 0 0 0\n";

TEST(ProcStatParser, ReadsTheFieldsOfAnOrdinaryLine) {
  const auto stat = parseProcStat(kShellStat);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "bash");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->ppid, 4000u);
  EXPECT_EQ(stat->utimeTicks, 12u);
  EXPECT_EQ(stat->stimeTicks, 34u);
  EXPECT_EQ(stat->numThreads, 3);
  EXPECT_EQ(stat->startTimeTicks, 5678u);
  EXPECT_EQ(stat->rssPages, 910);
  EXPECT_EQ(stat->startCode, 94558123401216u);
  EXPECT_EQ(stat->endCode, 94558124300000u);
  EXPECT_EQ(stat->startStack, 140731234567890u);
}

TEST(ProcStatParser, TakesTheNameUpToTheLastParenthesis) {
  struct Case {
    const char* text;
    const char* comm;
    const char* why;
  };
  const Case cases[] = {
      {"7 (a b) R 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 8192 65536", "a b", "a name with a space"},
      {"7 (x) (y) T 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 8192 65536", "x) (y", "a name holding \") (\""},
      {"7 ()) R 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 8192 65536", ")", "a name that is one ')'"},
      {"7 (two\nlines) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 8192 65536", "two\nlines", "a name with a newline"},
      {"7 () S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 8192 65536", "", "an empty name"},
      {"7 (1 2 3 4 5) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 8192 65536", "1 2 3 4 5", "a name of numbers"},
  };
  for (const Case& c : cases) {
    const auto stat = parseProcStat(c.text);
    ASSERT_TRUE(stat) << c.why;
    EXPECT_EQ(stat->comm, c.comm) << c.why;
    EXPECT_EQ(stat->ppid, 1u) << c.why;
    EXPECT_EQ(stat->utimeTicks, 1u) << c.why;
    EXPECT_EQ(stat->rssPages, 4) << c.why;
  }
}

TEST(ProcStatParser, ReadsZombiesAndKernelThreads) {
  // A zombie has given back its memory; a kernel thread has none and its parent is kthreadd.
  const auto zombie = parseProcStat("99 (defunct) Z 42 99 99 0 -1 4227148 0 0 0 0 5 6 0 0 20 0 1 0 777 0 0 "
                                    "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->rssPages, 0);
  EXPECT_EQ(zombie->utimeTicks + zombie->stimeTicks, 11u);

  const auto kernel = parseProcStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 1 0 0 20 0 1 0 26 0 0 "
                                    "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 1 0 0 0 14 0 0 0 0 0\n");
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->comm, "kthreadd");
  EXPECT_EQ(kernel->ppid, 0u);
  EXPECT_EQ(kernel->startTimeTicks, 26u);
}

TEST(ProcStatParser, AcceptsTheLargestNumbersTheFieldsHold) {
  const auto stat = parseProcStat("5 (big) R 2147483647 5 5 0 -1 0 0 0 0 0 18446744073709551615 "
                                  "18446744073709551615 0 0 20 0 1 0 18446744073709551615 0 "
                                  "9223372036854775807 0 18446744073709551615 18446744073709551615 18446744073709551615");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, 2147483647u);
  EXPECT_EQ(stat->utimeTicks, kMaxU64);
  EXPECT_EQ(stat->startTimeTicks, kMaxU64);
  EXPECT_EQ(stat->rssPages, std::numeric_limits<std::int64_t>::max());
}

TEST(ProcStatParser, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty text"},
      {"7 (name", "no closing parenthesis"},
      {"7 name) S 1", "no opening parenthesis"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0", "cut short before rss"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 8192", "cut short before startstack"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0 4096 -1 0", "a negative endcode"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 1", "cut short before stime"},
      {"7 (a)", "nothing after the name"},
      {"7 (a) SS 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0", "a state of two letters"},
      {"7 (a) S x 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0", "a ppid that is not a number"},
      {"7 (a) S -1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0", "a negative ppid"},
      {"7 (a) S 2147483648 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4 0", "a ppid above 2^31 - 1"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 18446744073709551616 2 0 0 20 0 1 0 3 0 4 0", "utime above 2^64 - 1"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 -1 2 0 0 20 0 1 0 3 0 4 0", "a negative utime"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 4x 0", "rss with trailing letters"},
      {"7 (a) S 1 7 7 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 +3 0 4 0", "a start time with a sign"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseProcStat(c.text)) << c.why;
}

TEST(ProcStatmParser, ReadsResidentAndSharedPages) {
  const auto statm = parseProcStatm("4219 2721 948 1 0 2057 0\n");
  ASSERT_TRUE(statm);
  EXPECT_EQ(statm->residentPages, 2721u);
  EXPECT_EQ(statm->sharedPages, 948u);

  struct Case {
    const char* text;
    const char* why;
  };
  const Case bad[] = {
      {"", "empty text"},
      {"4219 2721", "cut short before shared"},
      {"4219 2721 -5 1 0 2057 0", "negative shared pages"},
      {"4219 27x1 948 1 0 2057 0", "resident with a letter in it"},
  };
  for (const Case& c : bad) EXPECT_FALSE(parseProcStatm(c.text)) << c.why;
}

// The status of a process running set-uid: real uid 1000, effective uid 0.
constexpr const char* kSetuidStatus =
    "Name:\tsudo\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t812\nPid:\t812\nPPid:\t800\n"
    "Uid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\nVmRSS:\t   10884 kB\n"
    "RssAnon:\t    7092 kB\nRssFile:\t    3792 kB\nRssShmem:\t       0 kB\nVmSwap:\t     128 kB\n"
    "Threads:\t1\nvoluntary_ctxt_switches:\t12\n";

TEST(ProcStatusParser, ReadsTheIdsAndPrivateMemory) {
  const auto status = parseProcStatus(kSetuidStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->effectiveUid, 0u);
  EXPECT_EQ(status->realUid, 1000u);
  EXPECT_EQ(status->savedUid, 0u);
  EXPECT_EQ(status->rssAnonKiB, 7092u);
  EXPECT_EQ(status->vmSwapKiB, 128u);

  // Each gid in its place: real, effective, saved (the fourth, the file system gid, is not used).
  const auto setgid = parseProcStatus("Uid:\t7\t7\t7\t7\nGid:\t7\t50\t51\t50\n");
  ASSERT_TRUE(setgid);
  EXPECT_EQ(setgid->realGid, 7u);
  EXPECT_EQ(setgid->effectiveGid, 50u);
  EXPECT_EQ(setgid->savedGid, 51u);
}

TEST(ProcStatusParser, CountsAbsentMemoryLinesAsZero) {
  // A kernel thread's status has no memory lines at all.
  const auto status = parseProcStatus("Name:\tkthreadd\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nThreads:\t1\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rssAnonKiB, 0u);
  EXPECT_EQ(status->vmSwapKiB, 0u);
}

TEST(ProcStatusParser, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty text"},
      {"Name:\tx\nGid:\t0\t0\t0\t0\n", "no Uid line"},
      {"Uid:\t1000\n", "a Uid line without the effective uid"},
      {"Uid:\t1000\t4294967296\t0\t0\n", "an effective uid above 2^32 - 1"},
      {"Uid:\t1000\tabc\t0\t0\n", "an effective uid that is not a number"},
      {"Uid:\t0\t0\t0\t0\n", "no Gid line"},
      {"Uid:\t0\t0\t0\t0\nGid:\t0\t0\n", "a Gid line without the saved gid"},
      {"Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nRssAnon:\t12 MB\n", "RssAnon in a unit other than kB"},
      {"Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nVmSwap:\t\n", "VmSwap without a number"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseProcStatus(c.text)) << c.why;
  // "XUid:" is not "Uid:": keys match at the start of a line only.
  EXPECT_FALSE(parseProcStatus("XUid:\t1\t2\t3\t4\n"));
}

TEST(ProcUidsParser, ReadsRealEffectiveAndSavedUid) {
  EXPECT_EQ(parseProcUids(kSetuidStatus), (ProcUids{1000, 0, 0}));
  EXPECT_EQ(parseProcUids("Uid:\t7\t8\t9\t10\n"), (ProcUids{7, 8, 9}));
  struct Case {
    const char* text;
    const char* why;
  };
  const Case bad[] = {
      {"Gid:\t0\t0\t0\t0\n", "no Uid line"},
      {"Uid:\t1000\t0\n", "no saved uid"},
      {"Uid:\t1000\t0\t-1\t0\n", "a negative saved uid"},
      {"Uid:\t4294967296\t0\t0\t0\n", "a real uid above 2^32 - 1"},
  };
  for (const Case& c : bad) EXPECT_FALSE(parseProcUids(c.text)) << c.why;
}

TEST(ProcIoParser, ReadsStorageBytesNotCharacters) {
  const auto io = parseProcIo("rchar: 6976\nwchar: 10\nsyscr: 10\nsyscw: 1\nread_bytes: 4096\n"
                              "write_bytes: 18446744073709551615\ncancelled_write_bytes: 0\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->readBytes, 4096u);
  EXPECT_EQ(io->writeBytes, kMaxU64);

  struct Case {
    const char* text;
    const char* why;
  };
  const Case bad[] = {
      {"", "empty text"},
      {"rchar: 1\nwchar: 2\nread_bytes: 3\n", "cut short before write_bytes"},
      {"write_bytes: 3\n", "no read_bytes"},
      {"read_bytes: 1 2\nwrite_bytes: 3\n", "two numbers on one line"},
      {"read_bytes: 18446744073709551616\nwrite_bytes: 3\n", "read_bytes above 2^64 - 1"},
  };
  for (const Case& c : bad) EXPECT_FALSE(parseProcIo(c.text)) << c.why;
}

TEST(StartTime, AddsTicksSinceBootToTheBootInstant) {
  struct Case {
    std::int64_t boot;
    std::uint64_t ticks;
    std::uint64_t hz;
    std::uint64_t seconds;
    std::uint64_t microseconds;
    const char* why;
  };
  const Case cases[] = {
      {1'700'000'000'250'000'000, 12345, 100, 1'700'000'123, 700'000, "ticks and a boot with a fraction"},
      {1'700'000'000'999'999'000, 1, 100, 1'700'000'001, 9'999, "the fractions carry into a second"},
      {1'000'000'000'000'000'000, 3, 300, 1'000'000'000, 10'000, "a rate that does not divide a second"},
      {-5'000'000'000, 700, 100, 2, 0, "a wall clock set before the boot"},
      {-5'000'000'000, 100, 100, 0, 0, "a start before 1970 stays at 1970"},
      {0, kMaxU64, 100, kMaxU64 / 1'000'000'000, kMaxU64 % 1'000'000'000 / 1000, "huge ticks saturate"},
      {1'000'000'000'000'000'000, 12345, 0, 1'000'000'000, 0, "no tick rate counts no time"},
  };
  for (const Case& c : cases) {
    const WallTime start = startTimeFromTicks(c.boot, c.ticks, c.hz);
    EXPECT_EQ(start.seconds, c.seconds) << c.why;
    EXPECT_EQ(start.microseconds, c.microseconds) << c.why;
  }
  EXPECT_EQ(ticksToNanoseconds(250, 100), 2'500'000'000u);
  EXPECT_EQ(ticksToNanoseconds(kMaxU64, 100), kMaxU64);
}

TEST(BootInstant, StaysWhileReadingsJitterAndFollowsAStepOfTheWallClock) {
  constexpr std::int64_t kept = 1'700'000'000'250'000'000;
  struct Case {
    std::optional<std::int64_t> kept;
    std::int64_t reading;
    std::int64_t expected;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, kept + 7, kept + 7, "the first sample takes its reading"},
      {kept, kept + 25'000, kept, "microseconds between the two clocks' reads"},
      {kept, kept - 25'000, kept, "the same, the other way"},
      {kept, kept + kBootInstantSlackNanoseconds, kept, "at the slack"},
      {kept, kept + kBootInstantSlackNanoseconds + 1, kept + kBootInstantSlackNanoseconds + 1, "just past it"},
      {kept, kept - 3'600'000'000'000, kept - 3'600'000'000'000, "the wall clock set back an hour"},
      {-5'000'000'000, -5'000'000'100, -5'000'000'000, "a wall clock set before the boot"},
  };
  for (const Case& c : cases) EXPECT_EQ(steadyBootInstant(c.kept, c.reading), c.expected) << c.why;
}

TEST(NameCopy, CutsLongNamesAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string expected;
    const char* why;
  };
  const std::string long40(40, 'k');
  // 30 ASCII bytes then "é" (2 bytes): 32 bytes, one too many for 31 + NUL.
  const std::string accent = std::string(30, 'a') + "\xC3\xA9";
  const Case cases[] = {
      {"bash", "bash", "a short name as it stands"},
      {long40, std::string(31, 'k'), "a long kernel thread name keeps 31 bytes"},
      {accent, std::string(30, 'a'), "a two-byte character that does not fit is left out whole"},
      {std::string(29, 'a') + "\xC3\xA9", std::string(29, 'a') + "\xC3\xA9", "a character that just fits stays"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::memset(buffer, 'z', sizeof buffer);
    copyName(c.name, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), c.expected) << c.why;
  }
}

TEST(PidEntry, AcceptsOnlyPositiveDecimalPids) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> pid;
    const char* why;
  };
  const Case cases[] = {
      {"1", 1, "init"},
      {"2147483647", 2147483647, "the largest PID"},
      {"self", std::nullopt, "the self link"},
      {"thread-self", std::nullopt, "the thread-self link"},
      {"0", std::nullopt, "zero"},
      {"012", std::nullopt, "a leading zero"},
      {"2147483648", std::nullopt, "above 2^31 - 1"},
      {"12a", std::nullopt, "digits then letters"},
      {"", std::nullopt, "an empty name"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePidEntry(c.name), c.pid) << c.why;
}

TEST(ExecutableLink, DropsTheDeletedMarkAndRefusesWhatNamesNoFile) {
  struct Case {
    const char* link;
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"/usr/bin/bash", "/usr/bin/bash", "an ordinary executable"},
      {"/usr/bin/bash (deleted)", "/usr/bin/bash", "replaced by an upgrade: the name stays the program's"},
      {"/opt/my tool (v2)/run", "/opt/my tool (v2)/run", "spaces and parentheses inside the path"},
      {"/tmp/x (deleted) (deleted)", "/tmp/x (deleted)", "only the kernel's one mark is dropped"},
      {"/tmp/(deleted)", "/tmp/(deleted)", "the word without its leading space is a name"},
      {"/memfd:sealed-payload (deleted)", "", "a memfd: memory, not a file"},
      {"/memfd: (deleted)", "", "a memfd with an empty name"},
      {"/memfd:x", "/memfd:x", "a real file of that name, still linked"},
      {"/tmp/#1837462 (deleted)", "", "an O_TMPFILE file, never given a name"},
      {"/tmp/#1837462", "/tmp/#1837462", "a linked file may be called that"},
      {"/tmp/#12a (deleted)", "/tmp/#12a", "not the kernel's #INODE form"},
      {"/tmp/# (deleted)", "/tmp/#", "a hash alone is a name"},
      {"anon_inode:[eventfd]", "", "not a path at all"},
      {"pipe:[123456]", "", "a pipe"},
      {"", "", "empty"},
      {" (deleted)", "", "the mark alone"},
  };
  for (const Case& c : cases) EXPECT_EQ(executablePathFromLink(c.link), c.path) << c.why;
}

// Builds taskstats replies the way the kernel lays them out.
class TaskstatsReply {
 public:
  static constexpr std::uint16_t kFamily = 0x1c;

  // A reply to request `sequence` whose statistics record is cut to statsBytes.
  static std::vector<unsigned char> make(std::uint32_t sequence, std::size_t statsBytes, std::uint64_t cpu,
                                         std::uint64_t nvcsw, std::uint16_t type = kFamily) {
    taskstats stats{};
    stats.version = TASKSTATS_VERSION;
    stats.cpu_run_virtual_total = cpu;
    stats.nvcsw = nvcsw;
    std::vector<unsigned char> inner;
    const std::uint32_t pid = 42;
    appendAttribute(inner, TASKSTATS_TYPE_PID, &pid, sizeof pid);
    appendAttribute(inner, TASKSTATS_TYPE_STATS, &stats, statsBytes);
    std::vector<unsigned char> attributes;
    appendAttribute(attributes, TASKSTATS_TYPE_AGGR_TGID, inner.data(), inner.size());
    return message(type, sequence, attributes);
  }

  // A netlink error message for request `sequence`.
  static std::vector<unsigned char> error(std::uint32_t sequence, int code) { return rawError(sequence, -code); }

  // A netlink error message whose error field holds `field` as it stands.
  static std::vector<unsigned char> rawError(std::uint32_t sequence, int field) {
    nlmsgerr body{};
    body.error = field;
    std::vector<unsigned char> bytes(NLMSG_HDRLEN + sizeof body);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_seq = sequence;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
    return bytes;
  }

  // The controller's reply to CTRL_CMD_GETFAMILY as this kernel sends it: CTRL_ATTR_FAMILY_NAME
  // "TASKSTATS", then CTRL_ATTR_FAMILY_ID (left out when none is given).
  static std::vector<unsigned char> family(std::optional<std::uint16_t> id) {
    std::vector<unsigned char> attributes;
    appendAttribute(attributes, CTRL_ATTR_FAMILY_NAME, "TASKSTATS", 10);
    if (id) appendAttribute(attributes, CTRL_ATTR_FAMILY_ID, &*id, sizeof *id);
    return message(GENL_ID_CTRL, 1, attributes);
  }

 private:
  static void appendAttribute(std::vector<unsigned char>& out, std::uint16_t type, const void* data, std::size_t size) {
    nlattr attribute{};
    attribute.nla_type = type;
    attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    const std::size_t start = out.size();
    out.resize(start + NLA_ALIGN(attribute.nla_len));
    std::memcpy(out.data() + start, &attribute, sizeof attribute);
    std::memcpy(out.data() + start + NLA_HDRLEN, data, size);
  }

  static std::vector<unsigned char> message(std::uint16_t type, std::uint32_t sequence,
                                            const std::vector<unsigned char>& attributes) {
    std::vector<unsigned char> bytes(NLMSG_HDRLEN + GENL_HDRLEN + attributes.size());
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    genlmsghdr generic{};
    generic.cmd = TASKSTATS_CMD_NEW;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &generic, sizeof generic);
    if (!attributes.empty()) std::memcpy(bytes.data() + NLMSG_HDRLEN + GENL_HDRLEN, attributes.data(), attributes.size());
    return bytes;
  }
};

TEST(TaskstatsReplyParser, ReadsCpuTimeAndSwitchesOfAnyLongEnoughVersion) {
  struct Case {
    std::size_t statsBytes;
    const char* why;
  };
  const Case cases[] = {
      {sizeof(taskstats), "the record of this kernel's headers"},
      {offsetof(taskstats, nivcsw), "an older, shorter record that still holds nvcsw"},
  };
  for (const Case& c : cases) {
    const auto reply = TaskstatsReply::make(7, c.statsBytes, 123'456'789'012, 345);
    const auto counters = parseTaskstatsReply(reply, TaskstatsReply::kFamily, 7);
    ASSERT_TRUE(counters) << c.why << ": " << counters.error().message;
    EXPECT_EQ(counters->cpuNanoseconds, 123'456'789'012u) << c.why;
    EXPECT_EQ(counters->voluntarySwitches, 345u) << c.why;
  }
}

TEST(TaskstatsReplyParser, RejectsErrorsAndMismatchedReplies) {
  const auto good = TaskstatsReply::make(7, sizeof(taskstats), 1, 1);
  std::vector<unsigned char> cut = good;
  cut.resize(cut.size() - 8);
  struct Case {
    std::vector<unsigned char> reply;
    int code;  // 0: any
    const char* why;
  };
  const Case cases[] = {
      {TaskstatsReply::error(7, EPERM), EPERM, "the kernel refuses an unprivileged caller"},
      {TaskstatsReply::error(7, ESRCH), ESRCH, "the thread group is gone"},
      {TaskstatsReply::rawError(7, INT_MIN), EPROTO, "an error field that is no negated errno"},
      {TaskstatsReply::rawError(7, 5), EPROTO, "a positive error field"},
      {TaskstatsReply::make(8, sizeof(taskstats), 1, 1), EPROTO, "a reply to another request"},
      {TaskstatsReply::make(7, sizeof(taskstats), 1, 1, 0x1d), EPROTO, "a reply of another family"},
      {TaskstatsReply::make(7, offsetof(taskstats, nvcsw), 1, 1), EPROTO, "a record too short for nvcsw"},
      {cut, EPROTO, "a message longer than the bytes received"},
      {{}, EPROTO, "nothing received"},
  };
  for (const Case& c : cases) {
    const auto counters = parseTaskstatsReply(c.reply, TaskstatsReply::kFamily, 7);
    ASSERT_FALSE(counters) << c.why;
    EXPECT_EQ(counters.error().code, c.code) << c.why;
  }
}

// The controller's answer naming the family: its id, or a failure that always carries an errno.
TEST(TaskstatsReplyParser, ReadsTheFamilyIdOrFailsWithAnErrno) {
  const auto read = parseFamilyReply(TaskstatsReply::family(0x1c));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, 0x1c);

  struct Case {
    std::vector<unsigned char> reply;
    int code;
    const char* why;
  };
  const Case cases[] = {
      {TaskstatsReply::error(1, ENOENT), ENOENT, "no taskstats in this kernel"},
      {TaskstatsReply::error(1, 0), EPROTO, "an acknowledgement names no family, and is no errno 0"},
      {TaskstatsReply::family(std::nullopt), EPROTO, "a reply without the family id"},
      {{}, EPROTO, "nothing received"},
  };
  for (const Case& c : cases) {
    const auto failed = parseFamilyReply(c.reply);
    ASSERT_FALSE(failed) << c.why;
    EXPECT_EQ(failed.error().code, c.code) << c.why;
  }
}

// A batch's replies come in any order, may repeat, and may answer an earlier batch whose query
// timed out: each fills the place its sequence names, once, and a truncated one fails its place.
TEST(TaskstatsReplyParser, FilesEachBatchReplyInThePlaceItsSequenceNames) {
  using R = Result<ThreadGroupCounters>;
  // A batch of three whose sequence numbers wrap past 2^32: 0xffffffff, 0, 1.
  const std::uint32_t first = 0xffffffff;
  bool answered[3] = {};
  std::vector<R> out(3, R::failure("unanswered", ETIMEDOUT));
  const auto file = [&](const std::vector<unsigned char>& reply, bool truncated = false) {
    return fileBatchReply(reply, truncated, TaskstatsReply::kFamily, first, answered, out);
  };
  EXPECT_TRUE(file(TaskstatsReply::make(1, sizeof(taskstats), 300, 3))) << "the third place";
  EXPECT_TRUE(file(TaskstatsReply::make(0xffffffff, sizeof(taskstats), 100, 1))) << "the first place";
  EXPECT_FALSE(file(TaskstatsReply::make(1, sizeof(taskstats), 999, 9))) << "the third place again";
  EXPECT_FALSE(file(TaskstatsReply::make(0xfffffffe, sizeof(taskstats), 999, 9))) << "the batch before";
  EXPECT_FALSE(file(TaskstatsReply::make(2, sizeof(taskstats), 999, 9))) << "past the batch";
  EXPECT_FALSE(file({1, 2, 3})) << "shorter than a header";
  EXPECT_TRUE(file(TaskstatsReply::make(0, sizeof(taskstats), 200, 2), true)) << "the second place, truncated";
  ASSERT_TRUE(out[0]);
  EXPECT_EQ(out[0]->cpuNanoseconds, 100u);
  ASSERT_FALSE(out[1]);
  EXPECT_EQ(out[1].error().code, EMSGSIZE);
  ASSERT_TRUE(out[2]);
  EXPECT_EQ(out[2]->cpuNanoseconds, 300u) << "the first reply to a place stays";
  EXPECT_TRUE(answered[0] && answered[1] && answered[2]);
}

// The records built from stat and status: sizes from counts no kernel gives saturate rather than
// wrap to a small figure, threads are clamped to an int, and the name is cut to whole characters.
TEST(ProcTextRecords, SizesSaturateThreadsClampAndNamesFit) {
  ProcStat stat;
  stat.comm = std::string(30, 'x') + "\xc3\xa9\xc3\xa9";  // 34 bytes: the second é does not fit
  stat.state = 'S';
  stat.rssPages = std::numeric_limits<std::int64_t>::max();
  stat.numThreads = std::int64_t{1} << 40;
  BsdInfo bsd;
  TaskInfo task;
  RusageInfo usage;
  fillFromStat(stat, PassContext{}, bsd, task, usage);
  EXPECT_EQ(task.pti_resident_size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(task.pti_threadnum, INT32_MAX);
  EXPECT_EQ(std::string(bsd.pbi_name), std::string(30, 'x')) << "no half character at the cut";
  stat.rssPages = -5;
  stat.numThreads = -1;
  fillFromStat(stat, PassContext{}, bsd, task, usage);
  EXPECT_EQ(task.pti_resident_size, 0u);
  EXPECT_EQ(task.pti_threadnum, 0);

  ProcStatus status;
  status.rssAnonKiB = std::numeric_limits<std::uint64_t>::max() / 1024;
  status.vmSwapKiB = 2;
  fillFromStatus(status, bsd, usage);
  EXPECT_EQ(usage.ri_phys_footprint, std::numeric_limits<std::uint64_t>::max());
  status.rssAnonKiB = 3;
  status.vmSwapKiB = 4;
  fillFromStatus(status, bsd, usage);
  EXPECT_EQ(usage.ri_phys_footprint, 7u * 1024);
}

TEST(ProcGroupsParser, ReadsTheRealGidAndTheSupplementaryGroups) {
  EXPECT_EQ(parseProcGroups("Uid:\t1\t1\t1\t1\nGid:\t100\t50\t50\t50\nGroups:\t27 100 4242 \n"),
            (ProcGroups{100, {27, 100, 4242}}));
  EXPECT_EQ(parseProcGroups("Gid:\t7\t7\t7\t7\nGroups:\t\n"), (ProcGroups{7, {}}));
  EXPECT_FALSE(parseProcGroups("Gid:\t7\t7\t7\t7\n")) << "no Groups line";
  EXPECT_FALSE(parseProcGroups("Groups:\t1\n")) << "no Gid line";
  EXPECT_FALSE(parseProcGroups("Gid:\t7\t7\t7\t7\nGroups:\t1 x\n")) << "a group that is no number";
}

TEST(ProcMountOptionsParser, TakesHidepidAndGidOfTheTopmostProcAtProc) {
  const std::string plain = "22 1 0:5 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
  struct Case {
    std::string mountinfo;
    std::optional<ProcMountOptions> options;
    const char* why;
  };
  const Case cases[] = {
      {plain, ProcMountOptions{}, "no option"},
      {"22 1 0:5 / /proc rw - proc proc rw,hidepid=invisible,gid=27\n", ProcMountOptions{HidePid::invisible, 27},
       "named form, with gid"},
      {"22 1 0:5 / /proc rw - proc proc rw,hidepid=2\n", ProcMountOptions{HidePid::invisible, {}}, "numeric 2"},
      {"22 1 0:5 / /proc rw - proc proc rw,hidepid=1\n", ProcMountOptions{HidePid::noAccess, {}}, "numeric 1"},
      {"22 1 0:5 / /proc rw - proc proc rw,hidepid=noaccess\n", ProcMountOptions{HidePid::noAccess, {}}, "noaccess"},
      {"22 1 0:5 / /proc rw - proc proc rw,hidepid=ptraceable\n", ProcMountOptions{HidePid::notPtraceable, {}},
       "ptraceable"},
      {"22 1 0:5 / /proc rw - proc proc rw,hidepid=7\n", ProcMountOptions{HidePid::invisible, {}},
       "an unknown value hides the most"},
      {"22 1 0:5 / /proc rw - proc proc rw,subset=pid\n", ProcMountOptions{}, "subset=pid hides no process"},
      {plain + "90 22 0:60 / /proc rw - proc proc rw,hidepid=invisible\n", ProcMountOptions{HidePid::invisible, {}},
       "a proc mounted over the first: the later line is on top"},
      {"30 1 0:5 / /proc/sys rw - proc proc rw,hidepid=2\n", std::nullopt, "not at /proc"},
      {"31 1 0:40 / /proc rw - tmpfs tmpfs rw\n", std::nullopt, "not a proc file system at /proc"},
      {"", std::nullopt, "no mounts"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProcMountOptions(c.mountinfo), c.options) << c.why;
  // statmount gives the file system's options without mountinfo's leading rw.
  EXPECT_EQ(parseProcSuperOptions("hidepid=invisible,gid=27"), (ProcMountOptions{HidePid::invisible, 27}));
  EXPECT_EQ(parseProcSuperOptions(""), ProcMountOptions{});
}

TEST(LoadavgParser, CountsAreTheThreadsAndTheLastPid) {
  struct Case {
    std::string_view text;
    std::optional<ProcessCounts> counts;
    const char* why;
  };
  const Case cases[] = {
      {"0.12 0.30 0.25 2/431 28371\n", ProcessCounts{431, 28371}, "as the kernel writes it"},
      {"0.00 0.00 0.00 1/1 0", ProcessCounts{1, 0}, "no pid handed out yet, no newline"},
      {"0.12 0.30 0.25 2431 28371\n", std::nullopt, "no slash"},
      {"0.12 0.30 0.25 2/ 28371\n", std::nullopt, "no thread count"},
      {"0.12 0.30 0.25 2/431\n", std::nullopt, "no last pid"},
      {"0.12 0.30 0.25 2/431 -5\n", std::nullopt, "a negative pid"},
      {"0.12 0.30 0.25 2/99999999999999999999 1\n", std::nullopt, "a count that does not fit"},
      {"", std::nullopt, "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLoadavgCounts(c.text), c.counts) << c.why;
}

}  // namespace
}  // namespace pelio::platform
