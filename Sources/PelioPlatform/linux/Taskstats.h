// A generic-netlink client of the kernel's per-thread-group accounting (taskstats).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "PelioPlatform/client/UniqueFd.h"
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

// Reads the generic-netlink controller's reply to CTRL_CMD_GETFAMILY: the family id it carries. An
// error for a netlink error message (with its errno; an acknowledgement, which names no family, is
// EPROTO), a reply cut short, or one without a family id.
Result<std::uint16_t> parseFamilyReply(std::span<const unsigned char> reply);

// Files one reply received for a batch whose requests carried the sequence numbers first, first + 1,
// ... in the places of answered and out (of one size): read with parseTaskstatsReply into the place
// its sequence names, or EMSGSIZE when it was truncated (larger than its slot). Skipped, and false,
// when it is shorter than a netlink header, names no place of the batch (a reply to an earlier
// query left on the socket) or a place already answered; true when it filled a place.
bool fileBatchReply(std::span<const unsigned char> reply, bool truncated, std::uint16_t familyId, std::uint32_t first,
                    std::span<bool> answered, std::span<Result<ThreadGroupCounters>> out);

// One netlink socket. Not thread-safe: give each reading thread its own.
class TaskstatsClient {
 public:
  // Opens a socket and resolves the "TASKSTATS" family. Fails when generic netlink or the family
  // is missing, or when the kernel refuses a query (taskstats needs CAP_NET_ADMIN) or gives this
  // process no CPU time in any of several answers while its own clock shows it ran (a kernel that
  // does not count it), so a caller can fall back at once.
  static Result<std::unique_ptr<TaskstatsClient>> open();
  // Another socket for the same family, checked the same way.
  Result<std::unique_ptr<TaskstatsClient>> openSibling() const;

  // The counters of thread group tgid (a PID as this process sees it). ESRCH when it is gone.
  Result<ThreadGroupCounters> query(std::int32_t tgid);

  // The counters of every thread group in tgids, into the same place of out (as large as tgids),
  // as query() would give them one by one, for far fewer system calls: one send carries a batch of
  // requests and the replies come back several per receive. A reply the kernel drops (a full
  // socket) is asked for again alone. done, when given, is called after each batch with the number
  // of entries of out filled so far.
  void queryMany(std::span<const std::int32_t> tgids, std::span<Result<ThreadGroupCounters>> out,
                 const std::function<void(std::size_t)>& done = {});

 private:
  TaskstatsClient(UniqueFd socket, std::uint16_t familyId) : socket_(std::move(socket)), familyId_(familyId) {}
  static Result<std::unique_ptr<TaskstatsClient>> openChecked(std::uint16_t familyId);

  // Sends one batch (at most kBatchRequests) and fills out with the replies.
  void queryBatch(std::span<const std::int32_t> tgids, std::span<Result<ThreadGroupCounters>> out);

  UniqueFd socket_;
  std::uint16_t familyId_ = 0;
  std::uint32_t sequence_ = 0;
  std::vector<unsigned char> requests_;  // the batch being sent
  std::vector<unsigned char> replies_;   // one slot per reply of a batch
};

}  // namespace pelio::platform
