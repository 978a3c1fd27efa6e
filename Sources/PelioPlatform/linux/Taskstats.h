// A generic-netlink client of the kernel's per-thread-group accounting (taskstats).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "PelioPlatform/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// What the kernel sums over every thread of a thread group, the exited ones included.
struct ThreadGroupCounters {
  std::uint64_t cpuNanoseconds = 0;     // cpu_run_virtual_total: time on a processor
  std::uint64_t voluntarySwitches = 0;  // nvcsw
};

// Reads one reply to a TASKSTATS_CMD_GET by TGID: the message must carry familyId and sequence
// (an older reply left on the socket is skipped by the caller). An error for a netlink error
// message (with its errno), a reply of another family or sequence, or a reply without a statistics
// record long enough to hold nvcsw.
Result<ThreadGroupCounters> parseTaskstatsReply(std::span<const unsigned char> reply, std::uint16_t familyId,
                                                std::uint32_t sequence);

// One netlink socket. Not thread-safe: give each reading thread its own.
class TaskstatsClient {
 public:
  // Opens a socket and resolves the "TASKSTATS" family. Fails when generic netlink or the family
  // is missing, or when the kernel refuses a query (taskstats needs CAP_NET_ADMIN) or answers with
  // no CPU time (a kernel without delay accounting), so a caller can fall back at once.
  static Result<std::unique_ptr<TaskstatsClient>> open();
  // Another socket for the same family, checked the same way.
  Result<std::unique_ptr<TaskstatsClient>> openSibling() const;

  // The counters of thread group tgid (a PID as this process sees it). ESRCH when it is gone.
  Result<ThreadGroupCounters> query(std::int32_t tgid);

 private:
  TaskstatsClient(UniqueFd socket, std::uint16_t familyId) : socket_(std::move(socket)), familyId_(familyId) {}
  static Result<std::unique_ptr<TaskstatsClient>> openChecked(std::uint16_t familyId);

  UniqueFd socket_;
  std::uint16_t familyId_ = 0;
  std::uint32_t sequence_ = 0;
};

}  // namespace pelio::platform
