// What the two process sources (/proc and the kernel walk) share in turning what they read into
// the records a sample asks for: the clocks, the reuse of a listing, the state and owner fields, the
// copy of a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "PelioShared/ProcessSource.h"

namespace pelio::platform {

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// The monotonic clock in nanoseconds.
std::int64_t monotonicNanoseconds();

// The wall-clock instant of the boot, kept from sample to sample (steadyBootInstant).
class BootInstant {
 public:
  // Reads both clocks and gives the instant this sample uses.
  std::int64_t sample();

 private:
  std::optional<std::int64_t> kept_;  // the boot instant of the samples so far
};

// A listing taken for a count, given to the fill that follows it at once (the sampler makes the
// calls back to back), so that the two describe one instant.
class ListingReuse {
 public:
  // A count has just taken the listing.
  void counted() { countedAt_ = monotonicNanoseconds(); }
  // Whether a fill may use the counted listing; either way, the next fill may not.
  bool takeFresh();
  void forget() { countedAt_ = 0; }

 private:
  std::int64_t countedAt_ = 0;  // 0 once used
};

// n as an int, saturating.
int clampToInt(std::size_t n);

// Copies the pids into a caller's buffer of bufferBytes; the count written.
int fillPids(std::span<const std::int32_t> pids, std::int32_t* buffer, std::int32_t bufferBytes);
// How many pids fit in a caller's buffer of bufferBytes.
std::size_t pidSlots(std::int32_t bufferBytes);

// The status of a process from its state letter as /proc/PID/stat shows it.
std::uint32_t statusFromState(char state);

// The real, effective and saved ids of an owner.
struct OwnerIds {
  std::uint32_t uid = 0, euid = 0, suid = 0;
  std::uint32_t gid = 0, egid = 0, sgid = 0;
};
void setOwner(BsdInfo& bsd, const OwnerIds& ids);

// Copies path with its NUL into buffer; its length, or 0 when it is empty or does not fit (a
// failure rather than a truncated path).
int copyPath(const std::string& path, char* buffer, std::uint32_t size);

}  // namespace pelio::platform
