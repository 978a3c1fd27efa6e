// Admission and the request handlers of the helper.
#include "PelioHelper/Helper.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "PelioPlatform/client/Memory.h"

namespace pelio {
namespace {

// The reply of a call: 0, or the errno it failed with (EIO for a failure that named none, so a
// failure never reads as success).
ReplyCode replyCodeOf(const Status& status) {
  if (status) return 0;
  return status.error().code != 0 ? status.error().code : EIO;
}

}  // namespace

std::chrono::milliseconds idleWait(unsigned look) {
  if (look < kEarlyIdleLooks) return kIdleBeforeForgetting;
  std::chrono::milliseconds wait = kIdleBeforeForgetting;
  for (unsigned i = kEarlyIdleLooks; i <= look && wait < kLongestIdleWait; ++i) wait *= 2;
  return std::min(wait, kLongestIdleWait);
}

Helper::Dependencies Helper::Dependencies::platformDefaults(std::unique_ptr<ProcessSource> processSource) {
  Dependencies dependencies;
  dependencies.processSource = std::move(processSource);
  dependencies.systemCalls = platform::makeSystemCalls();
  dependencies.toolRunner = platform::makeToolRunner();
  dependencies.tools = platform::makeToolTable();
  return dependencies;
}

Helper::Helper(Dependencies dependencies)
    : sampler(std::move(dependencies.processSource)),
      idleTimer_(std::move(dependencies.idleTimer)),
      queue("pelio.helper"),
      systemCalls_(std::move(dependencies.systemCalls)),
      toolRunner_(std::move(dependencies.toolRunner)),
      tools_(std::move(dependencies.tools)) {
  assert(systemCalls_ && "the helper needs system calls");
  assert(toolRunner_ && "the helper needs a tool runner");
  assert(idleTimer_ && "the helper needs an idle timer");
}

Helper::~Helper() {
  // Before the queue drains: the snapshots still queued then start the idle time in vain, and no
  // timer work can queue anything behind the queue's end.
  idleTimer_->stop();
  stopping_ = true;
}

void Helper::sampleProcesses(SnapshotReply reply) { sampleProcesses(SnapshotView{}, std::move(reply)); }

void Helper::sampleProcesses(SnapshotView view, SnapshotReply reply) {
  // The sampler is touched only on the queue, so it needs no lock; the caller's thread is free at once.
  const std::uint32_t uid = view.uid;
  if (turns_.add(uid, QueuedSnapshot{std::move(view), std::move(reply)})) queue.async([this] { serveRound(); });
}

void Helper::serveRound() {
  std::vector<QueuedSnapshot> round = turns_.takeRound();
  std::vector<QueuedSnapshot> served;
  std::vector<std::pair<std::uint32_t, QueuedSnapshot>> later;
  bool sizeDeferred = false;
  for (auto& request : round) {
    // A client that has gone costs no snapshot: one that pipelined many and left would otherwise
    // keep every later client waiting behind them. The reply still comes, and reaches nobody.
    if (!request.reply.wanted()) {
      request.reply(std::nullopt);
    } else if (!request.reply.hasRoom() && !stopping_) {
      // Its client has not read what it was sent yet: memory stays bounded by the budgets.
      later.emplace_back(request.view.uid, std::move(request));
    } else {
      served.push_back(std::move(request));
    }
  }
  if (!served.empty()) {
    JSONEncoder encoder;
    ++snapshotsTaken_;
    std::vector<ProcessRow> rows = sampler.sample();
    // Before the replies, so that whoever has one can count on the idle time having started.
    scheduleIdleLook(0);
    std::size_t written = 0;
    for (auto& request : served) {
      if (!request.reply.wanted()) {
        request.reply(std::nullopt);
      } else if (!stopping_ && (written >= kRoundDocumentBytes || !request.reply.hasRoom())) {
        // The round has written its share, or this user's room is full: the rest take the next
        // sample, once the documents written so far have had time to go out.
        sizeDeferred = sizeDeferred || written >= kRoundDocumentBytes;
        later.emplace_back(request.view.uid, std::move(request));
      } else {
        std::optional<std::string> document;
        if (request.view.viewer) {
          redactSnapshotInto(rows, sampler.access(), *request.view.viewer, redacted_);
          document = encoder.encode(redacted_);
        } else {
          document = encoder.encode(rows);
        }
        written += document ? document->size() : 0;
        request.reply(std::move(document));
      }
    }
    // The room of the rows and their document stays for the next snapshot, while snapshots keep
    // coming; the idle clean-up gives it back.
    sampler.recycle(std::move(rows));
  }
  if (turns_.putBack(std::move(later))) {
    if (sizeDeferred) {
      queue.async([this] { serveRound(); });
    } else {
      // Only requests without room wait: they are looked at again shortly, not in a tight loop.
      queue.async([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        serveRound();
      });
    }
  }
}

void Helper::scheduleIdleLook(unsigned look) {
  const std::uint64_t snapshot = snapshotsTaken_;
  // Replaces what an earlier snapshot or look scheduled.
  idleTimer_->schedule(idleWait(look), [this, look, snapshot] {
    // On the queue, like every use of the sampler: never beside a snapshot.
    queue.async([this, look, snapshot] {
      // A snapshot taken since the timer went off has started the idle time anew.
      if (snapshot != snapshotsTaken_) return;
      // What the last snapshot kept of processes that have ended since would otherwise stay until
      // the next snapshot, which may be hours away.
      sampler.forgetEndedProcesses();
      std::vector<ProcessRow>().swap(redacted_);
      platform::releaseFreeMemory();
      // Processes may end at any time while the helper idles.
      scheduleIdleLook(look == std::numeric_limits<unsigned>::max() ? look : look + 1);
    });
  });
}

void Helper::sendSignal(std::int32_t signal, std::int32_t pid, CodeReply reply) {
  if (isRefusedSignalRequest(signal, pid)) return reply(kSignalRefused);
  auto target = systemCalls_->openProcess(pid);
  if (!target) return reply(target.error().code);
  sendSignal(signal, *target, std::move(reply));
}

void Helper::sendSignal(std::int32_t signal, const platform::ProcessHandle& target, CodeReply reply) {
  if (isRefusedSignalRequest(signal, target.pid)) return reply(kSignalRefused);
  reply(replyCodeOf(systemCalls_->sendSignal(target, signal)));
}

void Helper::setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) {
  if (isRefusedPriorityRequest(priority, pid)) return reply(kPriorityRefused);
  auto target = systemCalls_->openProcess(pid);
  if (!target) return reply(target.error().code);
  setPriority(priority, *target, std::move(reply));
}

void Helper::setPriority(std::int32_t priority, const platform::ProcessHandle& target, CodeReply reply) {
  if (isRefusedPriorityRequest(priority, target.pid)) return reply(kPriorityRefused);
  reply(replyCodeOf(systemCalls_->setpriority(target, priority)));
}

void Helper::setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) {
  const std::string text = std::move(label).value_or(std::string());
  // The label is the only client text that reaches a command line, and only once it has passed.
  if (!isAcceptableLabel(text)) return reply(kLabelRefused);
  const ToolCommand& tool = enabled ? tools_.enableDaemon : tools_.disableDaemon;
  // The label is one argument after the table's own, so each table decides how a label that
  // begins with "-" stays a name (after "--", or behind a domain prefix).
  std::vector<std::string> arguments = tool.arguments;
  arguments.push_back(tools_.labelPrefix + text);
  reply(run(tool.path, arguments));
}

void Helper::flushDNS(CodeReply reply) {
  auto cache = toolRunner_->run(tools_.flushCache.path, tools_.flushCache.arguments);
  auto resolver = toolRunner_->run(tools_.reloadResolver.path, tools_.reloadResolver.arguments);
  // Where the resolver's tool runs, its status is the reply and the cache's is dropped.
  if (resolver) return reply(*resolver);
  if (resolver.error().code == ENOENT) {
    // No resolver with a cache: the name service cache, where one runs, was the only one.
    if (cache) return reply(*cache);
    if (cache.error().code == ENOENT) return reply(kNoDnsCache);
  }
  reply(-1);
}

void Helper::version(VersionReply reply) { reply(std::string(HelperConstants::version)); }

std::int32_t Helper::run(const std::string& path, const std::vector<std::string>& arguments) {
  // The protocol's code for a tool that did not start.
  auto status = toolRunner_->run(path, arguments);
  return status ? *status : -1;
}

}  // namespace pelio
