// What the two process sources (/proc and the kernel walk) share in turning what they read into
// the records a sample asks for: the clocks, the state and owner fields.
#pragma once

#include <cstdint>
#include <optional>

#include "PelioShared/ProcessSource.h"

namespace pelio::platform {

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// The wall-clock instant of the boot, kept from sample to sample (steadyBootInstant).
class BootInstant {
 public:
  // Reads both clocks and gives the instant this sample uses.
  std::int64_t sample();

 private:
  std::optional<std::int64_t> kept_;  // the boot instant of the samples so far
};

// The status of a process from its state letter as /proc/PID/stat shows it.
std::uint32_t statusFromState(char state);

// The real, effective and saved ids of an owner.
struct OwnerIds {
  std::uint32_t uid = 0, euid = 0, suid = 0;
  std::uint32_t gid = 0, egid = 0, sgid = 0;
};
void setOwner(BsdInfo& bsd, const OwnerIds& ids);

}  // namespace pelio::platform
