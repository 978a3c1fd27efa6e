// The systemd unit of each process, read from its cgroup file once and kept while it lives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "PelioShared/CgroupPlacement.h"
#include "pelio-exporter/ProcessIdentity.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/Result.h"

namespace pelio {

// The unit label of a process: the user's own unit inside its manager ("app-firefox.scope"), else
// the system manager's unit ("ssh.service"), else empty. A name that is not a valid unit name (at
// most 255 letters, digits and ":-_.\@") is passed over: a user may make groups of any name below
// its own manager, and such a name is not trusted as a label.
std::string unitLabel(const CgroupPlacement& placement);

// Keeps each process's unit (keyed by pid and start time, so a reused pid is read anew) and reads
// it again once it is older than the refresh interval, since a process can be moved to another
// cgroup. Not thread-safe: one snapshot at a time.
class UnitCache {
 public:
  // The text of a process's cgroup file.
  using ReadCgroup = std::function<Result<std::string>(std::int32_t pid)>;

  UnitCache(ReadCgroup read, double refreshSeconds);

  // The row's unit; empty when it has none or its file cannot be read (a process that ended).
  const std::string& unitOf(const ProcessRow& row, double nowSeconds);
  // Forgets the processes not looked up since the last call: those that have ended.
  void forgetUnused();

  std::size_t size() const { return units_.size(); }

 private:
  struct Entry {
    std::string unit;
    double readAt = 0;
    std::uint64_t used = 0;
  };

  ReadCgroup read_;
  double refresh_;
  std::uint64_t round_ = 1;
  std::unordered_map<ProcessIdentity, Entry, ProcessIdentityHash> units_;
};

}  // namespace pelio
