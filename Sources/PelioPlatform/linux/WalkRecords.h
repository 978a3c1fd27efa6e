// What the process source of the in-kernel walk does with the walk's records once they are read:
// their order by pid, and the record a sample asks for of each. No system call: the records are
// the kernel's, but the command name in each is its process's own choosing.
#pragma once

#include <linux/types.h>

#include <cstdint>
#include <vector>

#include "PelioPlatform/linux/bpf/TaskWalkRecord.h"
#include "PelioShared/ProcessSource.h"

namespace pelio::platform {

// A process the walk listed: its pid and the place of its record in the walk.
struct WalkEntry {
  std::int32_t pid;
  std::uint32_t record;
};

// Orders the entries of one walk by pid, one entry a pid: of a pid listed more than once, the entry
// with the lowest record (the first the walk wrote) stays. An entry without a pid (0 or below: a
// process outside the reader's pid namespace) goes. The walk goes in the order the processes were
// made, which is that of their pids but where the numbers wrapped around: a few ascending runs are
// merged, more are sorted.
void orderWalkEntries(std::vector<WalkEntry>& entries);

// The state letter /proc/PID/stat shows, from the highest reported bit of the leader's state.
char walkStateLetter(const pelio_walk_record& record);

// The BSD record of a walked process: its state, parent, owner, dumpability, name, and start from
// the boot instant (nanoseconds since 1970) and the tick rate (above 0, at most 10^9), counted in
// ticks first as /proc/PID/stat gives it, so both sources agree to the microsecond.
void walkBsdInfo(const pelio_walk_record& record, std::int64_t bootNanoseconds, std::uint64_t ticksPerSecond,
                 BsdInfo& bsd);

}  // namespace pelio::platform
