// The records of one process as the /proc source builds them from the parsed texts of its stat,
// status and io files. No system call: the texts are read elsewhere.
#pragma once

#include <cstdint>
#include <optional>

#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioShared/ProcessSource.h"

namespace pelio::platform {

// What holds for every process of one pass.
struct PassContext {
  std::int64_t bootNanoseconds = 0;
  std::uint64_t pageSize = 4096;
  std::uint64_t ticksPerSecond = 100;
};

// From stat: the state, parent, name (cut at a character boundary to fit) and start of the BSD
// record, the resident size (0 for a negative page count, saturating) and threads (clamped to
// 0 .. 2^31 - 1) of the task record, and the CPU times, in clock ticks, of the usage record.
void fillFromStat(const ProcStat& stat, const PassContext& context, BsdInfo& bsd, TaskInfo& task, RusageInfo& usage);

// From status: the owner's ids of the BSD record and the private memory (anonymous and swapped
// out, saturating) of the usage record.
void fillFromStatus(const ProcStatus& status, BsdInfo& bsd, RusageInfo& usage);

// From io, when it was read: the disk bytes of the usage record; they stay as they are without it.
void fillFromIo(const std::optional<ProcIo>& io, RusageInfo& usage);

}  // namespace pelio::platform
