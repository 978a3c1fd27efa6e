// Pure parsers over the text of one /proc file, and the arithmetic that turns their fields into records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PelioShared/ProcMountOptions.h"

namespace pelio::platform {

// The fields of /proc/PID/stat that the process source uses.
struct ProcStat {
  std::string comm;  // the text between the first '(' and the last ')', as it stands
  char state = 0;    // the state letter
  std::uint32_t ppid = 0;
  std::uint64_t utimeTicks = 0;  // all threads, clock ticks
  std::uint64_t stimeTicks = 0;
  std::int64_t numThreads = 0;
  std::uint64_t startTimeTicks = 0;  // since boot
  std::int64_t rssPages = 0;
  // Where the program's text and stack lie; an exec maps them anew. 0 for a kernel thread, and
  // shown as 0 to a reader that may not trace the process.
  std::uint64_t startCode = 0;
  std::uint64_t endCode = 0;
  std::uint64_t startStack = 0;
};

// Parses /proc/PID/stat. The name may hold spaces, parentheses and newlines, so the fields are read
// after the last ')'. None when the text is cut short, a field is not a number, or a number does not
// fit its field.
std::optional<ProcStat> parseProcStat(std::string_view text);

// The fields of /proc/PID/statm that the process source uses, in pages.
struct ProcStatm {
  std::uint64_t residentPages = 0;
  std::uint64_t sharedPages = 0;  // file-backed and shared-memory resident pages
};

// Parses /proc/PID/statm. None when fewer than three numbers are there or one does not fit.
std::optional<ProcStatm> parseProcStatm(std::string_view text);

// The fields of /proc/PID/status that the process source uses.
struct ProcStatus {
  std::uint32_t effectiveUid = 0;
  std::uint32_t realUid = 0;
  std::uint32_t savedUid = 0;
  std::uint32_t effectiveGid = 0;
  std::uint32_t realGid = 0;
  std::uint32_t savedGid = 0;
  std::uint64_t rssAnonKiB = 0;  // 0 when the line is absent (a kernel thread or a zombie)
  std::uint64_t vmSwapKiB = 0;   // likewise
};

// Parses /proc/PID/status. None when the Uid: or Gid: line is missing or malformed, or a number does
// not fit.
std::optional<ProcStatus> parseProcStatus(std::string_view text);

// The uids of the Uid: line of /proc/PID/status.
struct ProcUids {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
  std::uint32_t saved = 0;
  friend bool operator==(const ProcUids&, const ProcUids&) = default;
};

// The real, effective and saved uid of /proc/PID/status. None when the Uid: line is missing, holds
// fewer than three numbers, or one does not fit.
std::optional<ProcUids> parseProcUids(std::string_view text);

// The real gid of the Gid: line of /proc/PID/status and the supplementary groups of its Groups:
// line (which may be empty).
struct ProcGroups {
  std::uint32_t realGid = 0;
  std::vector<std::uint32_t> groups;
  friend bool operator==(const ProcGroups&, const ProcGroups&) = default;
};

// None when either line is missing or a number is malformed or does not fit.
std::optional<ProcGroups> parseProcGroups(std::string_view text);

// The options of the proc mount at /proc in the text of /proc/PID/mountinfo (the topmost one when
// several are stacked there); none when /proc is not a proc mount there. An option it does not
// know of is taken as the most hiding (hidepid=invisible): the helper shows no more than /proc would.
std::optional<ProcMountOptions> parseProcMountOptions(std::string_view mountinfo);

// What /proc/loadavg tells of the processes: the kernel's count of threads in all and the last pid
// it handed out (in the reader's pid namespace). While both stay as they were, no process was made
// and none ended.
struct ProcessCounts {
  std::uint64_t threads = 0;
  std::int64_t lastPid = 0;
  friend bool operator==(const ProcessCounts&, const ProcessCounts&) = default;
};

// The counts in the text of /proc/loadavg ("0.12 0.30 0.25 2/431 28371"); none when it is malformed.
std::optional<ProcessCounts> parseLoadavgCounts(std::string_view text);

// The options of a proc mount from its file system's own option list ("rw,hidepid=2,gid=27"), as
// mountinfo's last field or statmount gives it; an unknown hidepid value is the most hiding.
ProcMountOptions parseProcSuperOptions(std::string_view options);

// The fields of /proc/PID/io that the process source uses.
struct ProcIo {
  std::uint64_t readBytes = 0;   // read_bytes: fetched from storage
  std::uint64_t writeBytes = 0;  // write_bytes: sent (or dirtied for sending) to storage
};

// Parses /proc/PID/io. None when read_bytes or write_bytes is missing or malformed.
std::optional<ProcIo> parseProcIo(std::string_view text);

// A wall-clock instant split into whole seconds and microseconds since 1970-01-01 00:00 UTC.
struct WallTime {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
};

// The start of a process from its start time in ticks since boot, the boot instant in nanoseconds
// since 1970 (negative when the wall clock is set before the boot) and the tick rate. Results before
// 1970 are 1970; results past the year 2^64 nanoseconds can hold saturate.
WallTime startTimeFromTicks(std::int64_t bootNanoseconds, std::uint64_t ticks, std::uint64_t ticksPerSecond);

// The boot instant a sample uses, in nanoseconds since 1970: the one kept from earlier samples while
// a new reading (CLOCK_REALTIME less CLOCK_BOOTTIME) stays within kBootInstantSlackNanoseconds of
// it, else the reading. The two clocks are read one after the other, so each reading is off by the
// time between them (microseconds, more when the reader is preempted); keeping the instant keeps a
// process's start the same from sample to sample, while a step of the wall clock still shows.
inline constexpr std::int64_t kBootInstantSlackNanoseconds = 10'000'000;
std::int64_t steadyBootInstant(std::optional<std::int64_t> kept, std::int64_t reading);

// Clock ticks to nanoseconds, saturating.
std::uint64_t ticksToNanoseconds(std::uint64_t ticks, std::uint64_t ticksPerSecond);

// Copies name into a NUL-terminated buffer of `size` bytes, cutting it short at a UTF-8 character
// boundary when it does not fit.
void copyName(std::string_view name, char* buffer, std::size_t size);

// A /proc directory entry name that is a PID: decimal digits only, no leading zero, 1 to 2^31 - 1.
std::optional<std::int32_t> parsePidEntry(std::string_view name);

// The executable's path from the text of the /proc/PID/exe link. The kernel marks a file that has
// been unlinked with " (deleted)"; the mark is dropped, so the path still gives the program's name
// (a file whose own name ends in the mark cannot be told apart, and loses it too). Empty when the
// text names no file system object: a memory-backed file (memfd), a temporary file that never had
// a name (O_TMPFILE), or anything that is not an absolute path.
std::string executablePathFromLink(std::string_view link);

}  // namespace pelio::platform
