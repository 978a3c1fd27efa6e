// The options of a proc mount that decide what it shows a user of other users' processes.
#pragma once

#include <cstdint>
#include <optional>

namespace pelio {

// The hidepid= option: which other processes a user sees there.
enum class HidePid : std::uint8_t {
  off = 0,            // every process, its world-readable files readable
  noAccess = 1,       // every process listed, none of its files readable
  invisible = 2,      // not listed at all
  notPtraceable = 4,  // listed only when the user may trace it, whatever gid= says
};

struct ProcMountOptions {
  HidePid hidePid = HidePid::off;
  // gid=: members of this group see processes as with hidepid off (except under notPtraceable).
  std::optional<std::uint32_t> gid;
  friend bool operator==(const ProcMountOptions&, const ProcMountOptions&) = default;
};

}  // namespace pelio
