// Builds a process's records from the parsed texts of its /proc files.
#include "PelioPlatform/linux/ProcTextRecords.h"

#include <algorithm>
#include <limits>

#include "PelioPlatform/linux/ProcessRecords.h"

namespace pelio::platform {
namespace {

// Dividing the maximum by a finds overflow before it happens, as the unsigned product would wrap
// to a small number; a == 0 is tested first because it cannot divide. With a = 1024, a b of 2^54
// or more gives the maximum.
std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

}  // namespace

void fillFromStat(const ProcStat& stat, const PassContext& context, BsdInfo& bsd, TaskInfo& task, RusageInfo& usage) {
  bsd.pbi_status = statusFromState(stat.state);
  bsd.pbi_ppid = stat.ppid;
  copyName(stat.comm, bsd.pbi_name, sizeof bsd.pbi_name);
  // Stat counts the start in ticks since boot: 250 ticks at 100 per second is 2.5 s after the boot
  // instant.
  const WallTime start = startTimeFromTicks(context.bootNanoseconds, stat.startTimeTicks, context.ticksPerSecond);
  bsd.pbi_start_tvsec = start.seconds;
  bsd.pbi_start_tvusec = start.microseconds;
  // Raised to 0 before the cast, which would turn -1 into 2^64 - 1.
  task.pti_resident_size =
      saturatingMultiply(static_cast<std::uint64_t>(std::max<std::int64_t>(stat.rssPages, 0)), context.pageSize);
  task.pti_threadnum = static_cast<std::int32_t>(std::clamp<std::int64_t>(stat.numThreads, 0, INT32_MAX));
  // In clock ticks, until taskstats gives them exactly.
  usage.ri_user_time = ticksToNanoseconds(stat.utimeTicks, context.ticksPerSecond);
  // applyCounters later puts the whole time in ri_user_time and zeroes this field, so only their
  // sum compares across both sources.
  usage.ri_system_time = ticksToNanoseconds(stat.stimeTicks, context.ticksPerSecond);
}

void fillFromStatus(const ProcStatus& status, BsdInfo& bsd, RusageInfo& usage) {
  // Compared by subtraction, which cannot wrap, unlike the sum.
  const std::uint64_t kib = status.rssAnonKiB > std::numeric_limits<std::uint64_t>::max() - status.vmSwapKiB
                                ? std::numeric_limits<std::uint64_t>::max()
                                : status.rssAnonKiB + status.vmSwapKiB;
  // 300 KiB anonymous and 20 KiB swapped give 327680 bytes.
  usage.ri_phys_footprint = saturatingMultiply(kib, 1024);
  setOwner(bsd, OwnerIds{status.realUid, status.effectiveUid, status.savedUid, status.realGid, status.effectiveGid,
                         status.savedGid});
}

void fillFromIo(const std::optional<ProcIo>& io, RusageInfo& usage) {
  if (!io) return;
  usage.ri_diskio_bytesread = io->readBytes;
  usage.ri_diskio_byteswritten = io->writeBytes;
}

}  // namespace pelio::platform
