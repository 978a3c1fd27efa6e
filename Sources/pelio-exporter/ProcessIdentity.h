// What tells one process from another across snapshots: its pid and its start time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "PelioShared/ProcessRow.h"

namespace pelio {

// A pid alone may be reused by a process started later; with the start time it names one process.
struct ProcessIdentity {
  std::int32_t pid = 0;
  double started = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct ProcessIdentityHash {
  std::size_t operator()(const ProcessIdentity& identity) const noexcept {
    const std::size_t pid = std::hash<std::int32_t>{}(identity.pid);
    return pid ^ (std::hash<double>{}(identity.started) + 0x9e3779b97f4a7c15ULL + (pid << 6) + (pid >> 2));
  }
};

inline ProcessIdentity identityOf(const ProcessRow& row) {
  return ProcessIdentity{row.pid, row.started.timeIntervalSinceReferenceDate};
}

}  // namespace pelio
