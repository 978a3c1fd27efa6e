// The record mapping both process sources share.
#include "PelioPlatform/linux/ProcessRecords.h"

#include <time.h>

#include "PelioPlatform/linux/ProcParsers.h"

namespace pelio::platform {
namespace {

std::int64_t clockNanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

}  // namespace

std::int64_t BootInstant::sample() {
  // Both clocks are read back to back, so the error of a reading is the time between the two reads.
  const std::int64_t boot = clockNanoseconds(CLOCK_BOOTTIME);
  const std::int64_t instant = steadyBootInstant(kept_, clockNanoseconds(CLOCK_REALTIME) - boot);
  kept_ = instant;
  return instant;
}

std::uint32_t statusFromState(char state) {
  switch (state) {
    case 'T':
    case 't':
      return kStatusStopped;
    case 'Z':
    case 'X':
      return kStatusZombie;
    case 'R':
      return 2;
    default:
      return 3;
  }
}

void setOwner(BsdInfo& bsd, const OwnerIds& ids) {
  bsd.pbi_uid = ids.euid;
  bsd.pbi_ruid = ids.uid;
  bsd.pbi_svuid = ids.suid;
  bsd.pbi_gid = ids.egid;
  bsd.pbi_rgid = ids.gid;
  bsd.pbi_svgid = ids.sgid;
}

}  // namespace pelio::platform
