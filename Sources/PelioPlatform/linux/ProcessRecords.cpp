// The record mapping both process sources share.
#include "PelioPlatform/linux/ProcessRecords.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "PelioPlatform/linux/ProcParsers.h"

namespace pelio::platform {
namespace {

constexpr std::int64_t kListingReuseNanoseconds = 100'000'000;

std::int64_t clockNanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

}  // namespace

std::int64_t monotonicNanoseconds() { return clockNanoseconds(CLOCK_MONOTONIC); }

std::int64_t BootInstant::sample() {
  // Both clocks are read back to back, so the error of a reading is the time between the two reads.
  const std::int64_t boot = clockNanoseconds(CLOCK_BOOTTIME);
  const std::int64_t instant = steadyBootInstant(kept_, clockNanoseconds(CLOCK_REALTIME) - boot);
  kept_ = instant;
  return instant;
}

bool ListingReuse::takeFresh() {
  const bool fresh = countedAt_ != 0 && monotonicNanoseconds() - countedAt_ < kListingReuseNanoseconds;
  countedAt_ = 0;
  return fresh;
}

int clampToInt(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max())); }

std::size_t pidSlots(std::int32_t bufferBytes) {
  return bufferBytes <= 0 ? 0 : static_cast<std::size_t>(bufferBytes) / sizeof(std::int32_t);
}

int fillPids(std::span<const std::int32_t> pids, std::int32_t* buffer, std::int32_t bufferBytes) {
  const std::size_t written = std::min(pidSlots(bufferBytes), pids.size());
  std::copy_n(pids.begin(), written, buffer);
  return clampToInt(written);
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

int copyPath(const std::string& path, char* buffer, std::uint32_t size) {
  if (path.empty() || buffer == nullptr || path.size() >= size) return 0;
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = '\0';
  return static_cast<int>(path.size());
}

}  // namespace pelio::platform
