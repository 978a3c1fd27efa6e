// The helper's service object: answers the six requests of the protocol.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PelioHelper/RequestChecks.h"
#include "PelioHelper/SerialQueue.h"
#include "PelioHelper/SnapshotTurns.h"
#include "PelioHelper/SnapshotVisibility.h"
#include "PelioHelper/Timer.h"
#include "PelioPlatform/SystemCalls.h"
#include "PelioPlatform/ToolRunner.h"
#include "PelioPlatform/ToolTable.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioShared/ProcessSampler.h"
#include "PelioShared/ProcessSource.h"

namespace pelio {

using platform::ToolCommand;
using platform::ToolTable;

// How long after a snapshot, with none asked since, the helper forgets the processes that have
// ended and gives back the memory the snapshot left. Longer than a live view's refresh interval.
inline constexpr std::chrono::milliseconds kIdleBeforeForgetting{3000};
// While it stays idle it looks again: at that pace for the first looks (a large load takes some
// seconds to end, and often ends just after its last snapshot), then each time after twice the
// wait before, up to the longest wait.
inline constexpr unsigned kEarlyIdleLooks = 10;
inline constexpr std::chrono::milliseconds kLongestIdleWait{300'000};

// The documents one sample is written into for the requests that share it, in bytes: past that
// the rest of its round take the next sample, so that many clients asking at once do not hold
// a document each in memory together.
inline constexpr std::size_t kRoundDocumentBytes = 16u * 1024u * 1024u;

// The wait before look number `look` (0 for the first after a snapshot) of an idle time.
std::chrono::milliseconds idleWait(unsigned look);

// Who a snapshot is for.
struct SnapshotView {
  // Every row whole when none; else what this viewer's /proc shows it (redactSnapshot).
  std::optional<Viewer> viewer;
  // The user whose turn the request takes: the uid the peer connected with.
  std::uint32_t uid = 0;
};

// One instance serves every connection; it decides nothing about who asks (RequestPipeline does).
// Snapshots run on its serial queue a round at a time: the requests that came while a sample ran
// share the next sample, each peer getting its own form of it, and are answered one of each user
// in turn. Every other request runs to its end on the calling thread. Each request replies exactly
// once.
class Helper final : public PelioHelperProtocol {
 public:
  // Everything the helper calls out to.
  struct Dependencies {
    std::unique_ptr<ProcessSource> processSource;
    std::unique_ptr<platform::SystemCalls> systemCalls;
    std::unique_ptr<platform::ToolRunner> toolRunner;
    // The tools of the launch-daemon and DNS requests; tests point them at stand-ins.
    ToolTable tools = platform::makeToolTable();
    // Tells when the helper has been left idle after a snapshot; tests fire it by hand.
    std::unique_ptr<Timer> idleTimer = makeThreadTimer();

    // This platform's system calls, tool runner and tool table, over the given process source.
    static Dependencies platformDefaults(std::unique_ptr<ProcessSource> processSource);
  };

  // Creates the sampler over the process source, then the queue "pelio.helper". Every dependency
  // must be present. kIdleBeforeForgetting after each snapshot with none asked since, the queue
  // forgets the processes that have ended and gives back free memory, and then again and again,
  // less and less often, until the next snapshot.
  explicit Helper(Dependencies dependencies);
  // Stops the idle timer, runs the snapshots already queued, then stops the queue.
  ~Helper() override;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The system calls it acts through, for the pipeline to hold and describe targets with.
  platform::SystemCalls& systemCalls() { return *systemCalls_; }

  // Queues the snapshot and returns; the reply comes later from the queue, with the JSON
  // document, or nullopt when it could not be written. A snapshot whose reply is no longer wanted
  // when its turn comes is not taken (its reply, nullopt, reaches nobody); one whose connection
  // has no room for it (SnapshotReply::hasRoom) waits for a later sample.
  void sampleProcesses(SnapshotReply reply) override;
  // 1 for a PID below 2 or a number that names no WireSignal, else 0 or kill's errno.
  void sendSignal(std::int32_t signal, std::int32_t pid, CodeReply reply) override;
  // 22 for a PID below 2 or a priority outside -20...20, else 0 or setpriority's errno.
  void setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) override;
  // 22 for a label isAcceptableLabel refuses (nullopt counts as empty), else the status of the
  // table's enable or disable tool, -1 when it did not start.
  void setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) override;
  // Runs the cache flush, then the resolver reload. The reload's status; where the reload's tool is
  // not installed, the flush's status, or kNoDnsCache when neither tool is installed; else -1.
  void flushDNS(CodeReply reply) override;
  // HelperConstants::version, at once.
  void version(VersionReply reply) override;

  // As sampleProcesses, with the usage figures the view allows; the sampler's state stays whole.
  void sampleProcesses(SnapshotView view, SnapshotReply reply);
  // As sendSignal and setPriority, on the process held from the decision on: target.pid is the PID
  // checked, target the process acted on.
  void sendSignal(std::int32_t signal, const platform::ProcessHandle& target, CodeReply reply);
  void setPriority(std::int32_t priority, const platform::ProcessHandle& target, CodeReply reply);

 private:
  // The tool's termination status, or -1 when it did not start.
  std::int32_t run(const std::string& path, const std::vector<std::string>& arguments);
  // On the queue: once idleWait(look) has passed with no snapshot taken meanwhile, the queue
  // forgets ended processes and schedules the next look.
  void scheduleIdleLook(unsigned look);
  // On the queue: one sample for every request that waits, answered users in turn.
  void serveRound();

  struct QueuedSnapshot {
    SnapshotView view;
    SnapshotReply reply;
  };

  // Declared first so they are built first and torn down last: the queue's pending items use the
  // sampler and the timer, so the queue must stop before either goes (and the timer, whose work
  // queues an item, is stopped before the queue).
  ProcessSampler sampler;
  std::uint64_t snapshotsTaken_ = 0;  // used on the queue only
  // A peer's form of the round's rows, written over for each such peer; on the queue only, given
  // back by the idle clean-up.
  std::vector<ProcessRow> redacted_;
  std::unique_ptr<Timer> idleTimer_;
  SnapshotTurns<QueuedSnapshot> turns_;
  std::atomic<bool> stopping_{false};  // set once the helper goes: what waits for room is served
  SerialQueue queue;
  std::unique_ptr<platform::SystemCalls> systemCalls_;
  std::unique_ptr<platform::ToolRunner> toolRunner_;
  const ToolTable tools_;
};

}  // namespace pelio
