// The decision on each request of a connection, the checks it waits for, and their audit entries.
#include "PelioHelper/Authorization.h"

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "PelioHelper/Helper.h"

namespace pelio {
namespace {

using Context = Authorizer::Context;
using Clock = std::chrono::steady_clock;

template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// One control request's audit entry, filled in as the decision is made.
struct Record {
  platform::AuditEntry entry;
  std::string summary;  // "sendSignal 15 to pid 4242"
  std::string decision;
  std::string reason;

  void add(std::string key, std::string value) { entry.fields.emplace_back(std::move(key), std::move(value)); }
};

Record startRecord(const platform::ConnectionPeer& peer, std::string_view request, std::string summary) {
  Record record;
  record.summary = std::move(summary);
  record.add("PEER_PID", std::to_string(peer.credentials.pid));
  record.add("PEER_UID", std::to_string(peer.credentials.uid));
  record.add("PEER_EXE", peer.executable);
  record.add("REQUEST", std::string(request));
  return record;
}

void finishRecord(const Context& context, Record record, const platform::ConnectionPeer& peer,
                  std::optional<ReplyCode> reply) {
  if (context.audit == nullptr) return;
  record.add("DECISION", record.decision);
  if (!record.reason.empty()) record.add("REASON", record.reason);
  record.add("REPLY", reply ? std::to_string(*reply) : std::string("none"));
  record.entry.message = record.summary + " by uid " + std::to_string(peer.credentials.uid) + ": " + record.decision +
                         (record.reason.empty() ? "" : " (" + record.reason + ")") +
                         (reply ? ", reply " + std::to_string(*reply) : ", no reply");
  context.audit->record(record.entry);
}

// What the decision holds about a signal or priority target.
struct Target {
  platform::ProcessHandle handle;
  platform::ProcessFacts facts;
};

class Session final : public platform::RequestSession {
 public:
  Session(const Context& context, platform::ConnectionPeer peer) : context_(context), peer_(std::move(peer)) {}

  ~Session() override {
    std::list<Check> checks;
    {
      std::lock_guard lock(mutex_);
      checks.swap(checks_);
    }
    // Each check sees the stop and ends without acting; the jthreads join as the list goes.
    for (auto& check : checks) check.thread.request_stop();
  }

  void submit(Request request, std::uint64_t id, ReplySender send) override {
    std::visit(Overloaded{
                   [&](VersionRequest&) { callHandler(context_.helper, VersionRequest{}, id, send); },
                   [&](SampleProcessesRequest&) { snapshot(id, std::move(send)); },
                   [&](SignalRequest& r) { signal(r, id, std::move(send)); },
                   [&](PriorityRequest& r) { priority(r, id, std::move(send)); },
                   [&](LaunchDaemonRequest& r) { daemon(std::move(r), id, std::move(send)); },
                   [&](FlushDNSRequest&) { flushDNS(id, std::move(send)); },
               },
               request);
  }

 private:
  struct Check {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool isRoot() const { return peer_.credentials.uid == 0; }

  platform::AuthorizationSubject subject() const {
    return platform::AuthorizationSubject{peer_.credentials.pid, peer_.startTime, peer_.credentials.uid, peer_.pidfd};
  }

  // Runs work(stop) on a thread of its own; false, with nothing run, past the bound of checks.
  template <typename Work>
  bool launch(Work work) {
    std::lock_guard lock(mutex_);
    // Finished checks are joined here (their threads are at their very end), so the list stays short.
    checks_.remove_if([](const Check& check) { return check.done->load(); });
    if (checks_.size() >= context_.options.maxPendingChecks) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      checks_.push_back(Check{std::jthread([work = std::move(work), done](std::stop_token stop) mutable {
                                // Handlers never throw; should one, this thread must not end the process.
                                try {
                                  work(stop);
                                } catch (...) {
                                }
                                done->store(true);
                              }),
                              done});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  platform::AuthorizationDecision ask(std::string_view action, const platform::AuthorizationDetails& details,
                                      bool interactive, std::chrono::milliseconds timeout, std::stop_token stop) {
    if (context_.authority == nullptr) return platform::AuthorizationDecision::failed;
    return context_.authority->checkAuthorization(subject(), action, details, interactive, timeout, std::move(stop));
  }

  // A reply that is recorded first, then sent.
  PelioHelperProtocol::CodeReply recordedReply(Record record, std::uint64_t id, ReplySender send) {
    return [context = context_, record = std::move(record), peer = peer_, id, send = std::move(send)](ReplyCode code) {
      finishRecord(context, record, peer, code);
      send(makeCodeReply(id, code));
    };
  }

  void refuse(Record record, std::string reason, std::uint64_t id, const ReplySender& send) {
    record.decision = "refused";
    record.reason = std::move(reason);
    finishRecord(context_, std::move(record), peer_, kNotAuthorized);
    send(makeCodeReply(id, kNotAuthorized));
  }

  // Asks the authority off this thread, then acts(reply) when allowed; refuses otherwise; drops the
  // request unanswered when the connection ends first.
  template <typename Act>
  void askThenAct(Record record, std::string_view action, platform::AuthorizationDetails details, std::uint64_t id,
                  ReplySender send, Act act) {
    auto work = [this, record, action, details = std::move(details), id, send,
                 act = std::move(act)](std::stop_token stop) mutable {
      const auto decision = ask(action, details, true, context_.options.interactiveTimeout, stop);
      // The client went away while the question was open: its request is never acted on.
      if (stop.stop_requested()) {
        record.decision = "dropped";
        record.reason = "the client went away";
        finishRecord(context_, std::move(record), peer_, std::nullopt);
        return;
      }
      if (decision != platform::AuthorizationDecision::allowed) {
        return refuse(std::move(record),
                      decision == platform::AuthorizationDecision::denied ? "denied by the authority"
                                                                          : "the authority gave no answer",
                      id, send);
      }
      record.decision = "allowed";
      record.reason = "by the authority";
      act(recordedReply(std::move(record), id, send));
    };
    if (!launch(std::move(work))) refuse(std::move(record), "too many requests waiting for a decision", id, send);
  }

  // Holds the target of a signal or priority request; nullopt after replying when there is none.
  std::optional<Target> holdTarget(Record& record, std::int32_t pid, std::uint64_t id, const ReplySender& send) {
    record.add("TARGET_PID", std::to_string(pid));
    auto handle = context_.systemCalls.openProcess(pid);
    if (handle) {
      auto facts = context_.systemCalls.describe(*handle);
      if (facts) {
        record.add("TARGET_UID", std::to_string(facts->effectiveUid));
        return Target{std::move(*handle), std::move(*facts)};
      }
      handle = facts.error();
    }
    // What the call itself would have answered (ESRCH for no such process); nothing was done.
    const ReplyCode code = handle.error().code != 0 ? handle.error().code : kNotAuthorized;
    record.decision = "no target";
    finishRecord(context_, std::move(record), peer_, code);
    send(makeCodeReply(id, code));
    return std::nullopt;
  }

  platform::AuthorizationDetails targetDetails(const Target& target) {
    return {{"pid", std::to_string(target.handle.pid)},
            {"name", target.facts.name},
            {"user", context_.systemCalls.userName(target.facts.effectiveUid)}};
  }

  // How one request on a process is decided: the same steps for a signal and a priority.
  struct ProcessRequest {
    std::int32_t pid;
    bool refusedByHandler;  // the handler's own checks refuse it
    // Whether the peer may do it itself to a target with these facts.
    std::function<bool(const platform::ProcessFacts&)> peerMay;
    std::string_view mayReason;
    std::string_view action;
    std::pair<std::string, std::string> detail;  // the request's own value, for the agent
    // The handler on the pid as it stands (only for a request the handler refuses) or on the held process.
    std::function<void(PelioHelperProtocol::CodeReply)> byPid;
    std::function<void(const platform::ProcessHandle&, PelioHelperProtocol::CodeReply)> onProcess;
  };

  void decide(Record record, ProcessRequest request, std::uint64_t id, ReplySender send) {
    if (request.refusedByHandler) {
      record.add("TARGET_PID", std::to_string(request.pid));
      record.decision = "invalid";
      return request.byPid(recordedReply(std::move(record), id, send));
    }
    // A stopped helper serves nobody and cannot be continued through itself.
    if (request.pid == context_.systemCalls.processId()) {
      record.add("TARGET_PID", std::to_string(request.pid));
      return refuse(std::move(record), "the helper's own process", id, send);
    }
    auto target = holdTarget(record, request.pid, id, send);
    if (!target) return;
    if (isRoot() || request.peerMay(target->facts)) {
      record.decision = "allowed";
      record.reason = isRoot() ? "root" : std::string(request.mayReason);
      return request.onProcess(target->handle, recordedReply(std::move(record), id, send));
    }
    auto details = targetDetails(*target);
    details.push_back(request.detail);
    auto held = std::make_shared<Target>(std::move(*target));
    askThenAct(std::move(record), request.action, std::move(details), id, std::move(send),
               [held, act = std::move(request.onProcess)](PelioHelperProtocol::CodeReply reply) {
                 act(held->handle, std::move(reply));
               });
  }

  void signal(const SignalRequest& request, std::uint64_t id, ReplySender send) {
    Record record = startRecord(peer_, "sendSignal",
                                "sendSignal " + std::to_string(request.signal) + " to pid " + std::to_string(request.pid));
    record.add("SIGNAL", std::to_string(request.signal));
    const std::uint32_t uid = peer_.credentials.uid;
    Helper& helper = context_.helper;
    decide(std::move(record),
           ProcessRequest{
               request.pid, isRefusedSignalRequest(request.signal, request.pid),
               // kill(2)'s rule: the sender's uid is the target's real or saved uid.
               [uid](const platform::ProcessFacts& f) { return uid == f.realUid || uid == f.savedUid; },
               "the peer may signal it itself", kSignalAction, {"signal", std::to_string(request.signal)},
               [&helper, request](PelioHelperProtocol::CodeReply reply) {
                 helper.sendSignal(request.signal, request.pid, std::move(reply));
               },
               [&helper, request](const platform::ProcessHandle& target, PelioHelperProtocol::CodeReply reply) {
                 helper.sendSignal(request.signal, target, std::move(reply));
               }},
           id, std::move(send));
  }

  void priority(const PriorityRequest& request, std::uint64_t id, ReplySender send) {
    Record record = startRecord(peer_, "setPriority",
                                "setPriority " + std::to_string(request.priority) + " of pid " + std::to_string(request.pid));
    record.add("PRIORITY", std::to_string(request.priority));
    const std::uint32_t uid = peer_.credentials.uid;
    Helper& helper = context_.helper;
    decide(std::move(record),
           ProcessRequest{
               request.pid, isRefusedPriorityRequest(request.priority, request.pid),
               // setpriority(2)'s rule for the owner (real or effective uid), and only upwards: raising
               // the nice value of one's own process is what anyone may do.
               [uid, value = request.priority](const platform::ProcessFacts& f) {
                 return (uid == f.realUid || uid == f.effectiveUid) && value >= f.highestNice;
               },
               "the peer may set it itself", kPriorityAction, {"nice", std::to_string(request.priority)},
               [&helper, request](PelioHelperProtocol::CodeReply reply) {
                 helper.setPriority(request.priority, request.pid, std::move(reply));
               },
               [&helper, request](const platform::ProcessHandle& target, PelioHelperProtocol::CodeReply reply) {
                 helper.setPriority(request.priority, target, std::move(reply));
               }},
           id, std::move(send));
  }

  void daemon(LaunchDaemonRequest request, std::uint64_t id, ReplySender send) {
    const std::string label = request.label.value_or(std::string());
    Record record = startRecord(peer_, "setLaunchDaemon",
                                std::string(request.enabled ? "enable" : "disable") + " daemon " + label);
    record.add("LABEL", label);
    record.add("ENABLED", request.enabled ? "1" : "0");
    if (!isAcceptableLabel(label) || isRoot()) {
      record.decision = isRoot() ? "allowed" : "invalid";
      if (isRoot()) record.reason = "root";
      return context_.helper.setLaunchDaemon(std::move(request.label), request.enabled,
                                             recordedReply(std::move(record), id, send));
    }
    platform::AuthorizationDetails details{{"label", label}, {"enabled", request.enabled ? "true" : "false"}};
    askThenAct(std::move(record), kDaemonAction, std::move(details), id, std::move(send),
               [this, request = std::move(request)](PelioHelperProtocol::CodeReply reply) mutable {
                 context_.helper.setLaunchDaemon(std::move(request.label), request.enabled, std::move(reply));
               });
  }

  void flushDNS(std::uint64_t id, ReplySender send) {
    Record record = startRecord(peer_, "flushDNS", "flushDNS");
    if (isRoot()) {
      record.decision = "allowed";
      record.reason = "root";
      return context_.helper.flushDNS(recordedReply(std::move(record), id, send));
    }
    askThenAct(std::move(record), kFlushDNSAction, {}, id, std::move(send),
               [this](PelioHelperProtocol::CodeReply reply) { context_.helper.flushDNS(std::move(reply)); });
  }

  // Not recorded: snapshots are the steady traffic of every client.
  void snapshot(std::uint64_t id, ReplySender send) {
    PelioHelperProtocol::SnapshotReply reply(
        [send, id](std::optional<std::string> json) { send(makeSnapshotReply(id, std::move(json))); },
        [send] { return send.wanted(); });
    const SnapshotView own{peer_.credentials.uid};
    if (isRoot()) return context_.helper.sampleProcesses(SnapshotView{}, std::move(reply));
    {
      std::lock_guard lock(mutex_);
      if (Clock::now() < snapshotDecisionUntil_) {
        return context_.helper.sampleProcesses(snapshotAll_ ? SnapshotView{} : own, std::move(reply));
      }
    }
    auto work = [this, reply, own](std::stop_token stop) {
      const auto decision = ask(kSnapshotAllAction, {}, false, context_.options.snapshotTimeout, stop);
      if (stop.stop_requested()) return;
      const bool all = decision == platform::AuthorizationDecision::allowed;
      {
        std::lock_guard lock(mutex_);
        snapshotAll_ = all;
        snapshotDecisionUntil_ = Clock::now() + context_.options.snapshotDecisionLifetime;
      }
      context_.helper.sampleProcesses(all ? SnapshotView{} : own, reply);
    };
    // With every check slot taken, the peer gets what needs no question.
    if (!launch(std::move(work))) context_.helper.sampleProcesses(own, std::move(reply));
  }

  const Context& context_;
  const platform::ConnectionPeer peer_;
  std::mutex mutex_;
  std::list<Check> checks_;
  bool snapshotAll_ = false;
  Clock::time_point snapshotDecisionUntil_{};
};

}  // namespace

Authorizer::Authorizer(Helper& helper, platform::SystemCalls& systemCalls, platform::Authority* authority,
                       platform::AuditLog* audit, AuthorizationOptions options)
    : context_{helper, systemCalls, authority, audit, options} {}

std::unique_ptr<platform::RequestSession> Authorizer::openSession(const platform::ConnectionPeer& peer) {
  return std::make_unique<Session>(context_, peer);
}

void Authorizer::recordRefusal(const platform::RefusedConnection& refusal) {
  if (context_.audit == nullptr) return;
  platform::AuditEntry entry;
  entry.message = "connection of pid " + std::to_string(refusal.credentials.pid) + " uid " +
                  std::to_string(refusal.credentials.uid) + " refused: " + refusal.reason;
  entry.fields = {{"PEER_PID", std::to_string(refusal.credentials.pid)},
                  {"PEER_UID", std::to_string(refusal.credentials.uid)},
                  {"PEER_EXE", refusal.executable},
                  {"REQUEST", "admission"},
                  {"DECISION", "refused"},
                  {"REASON", refusal.reason}};
  context_.audit->record(entry);
}

}  // namespace pelio
