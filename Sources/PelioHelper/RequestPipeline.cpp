// One connection's requests, each held, decided, asked about when it must be, acted on and answered.
#include "PelioHelper/RequestPipeline.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "PelioHelper/AuditRecord.h"
#include "PelioHelper/AuthorityQuestions.h"
#include "PelioHelper/RequestPolicy.h"
#include "PelioShared/Overloaded.h"

namespace pelio {
namespace {

using Context = RequestPipeline::Context;
using Clock = std::chrono::steady_clock;
using platform::AuthorizationDecision;

// The process a signal or priority acts on, opened before the decision.
struct HeldTarget {
  platform::ProcessHandle handle;
};

class PipelineSession final : public platform::RequestSession {
 public:
  PipelineSession(const Context& context, platform::ConnectionPeer peer)
      : context_(context),
        peer_(std::move(peer)),
        questions_(context.authority,
                   platform::AuthorizationSubject{peer_.credentials.pid, peer_.startTime, peer_.credentials.uid,
                                                  peer_.pidfd},
                   context.options.maxPendingChecks) {}

  void submit(Request request, std::uint64_t id, ReplySender send) override {
    if (requestInfo(request).control) return control(std::move(request), codeReplyTo(id, send));
    if (std::holds_alternative<SampleProcessesRequest>(request)) return snapshot(id, send);
    // The others act on nothing and every client may ask them (decide's Act); nothing is recorded.
    callHandler(context_.helper, std::move(request), id, send);
  }

 private:
  PolicyPeer policyPeer() const { return PolicyPeer{peer_.credentials.uid}; }

  // A reply that is recorded first, then sent.
  PelioHelperProtocol::CodeReply recorded(AuditRecord record, PelioHelperProtocol::CodeReply reply) const {
    return [audit = context_.audit, record = std::move(record), reply = std::move(reply)](ReplyCode code) {
      if (audit != nullptr) audit->record(record.entry(code));
      reply(code);
    };
  }

  // What decide needs of the target at pid, with the process held for the act; the record learns
  // the target's uid.
  std::optional<TargetFacts> hold(std::int32_t pid, AuditRecord& record, std::shared_ptr<HeldTarget>& held) {
    TargetFacts facts;
    if (pid == context_.systemCalls.processId()) {
      facts.isHelper = true;
      return facts;
    }
    auto handle = context_.systemCalls.openProcess(pid);
    if (handle) {
      auto described = context_.systemCalls.describe(*handle);
      if (described) {
        record.target(described->effectiveUid);
        facts.realUid = described->realUid;
        facts.effectiveUid = described->effectiveUid;
        facts.savedUid = described->savedUid;
        facts.highestNice = described->highestNice;
        facts.name = described->name;
        facts.userName = context_.systemCalls.userName(described->effectiveUid);
        held = std::make_shared<HeldTarget>(HeldTarget{std::move(*handle)});
        return facts;
      }
      handle = described.error();
    }
    facts.lookupError = handle.error().code != 0 ? handle.error().code : kNotAuthorized;
    return facts;
  }

  // The handler of an allowed control request, on the held process for a signal or priority.
  void act(Request& request, const std::shared_ptr<HeldTarget>& held, PelioHelperProtocol::CodeReply reply) {
    Helper& helper = context_.helper;
    std::visit(Overloaded{
                   [&](SignalRequest& r) {
                     if (!held) return reply(kNotAuthorized);
                     helper.sendSignal(r.signal, held->handle, std::move(reply));
                   },
                   [&](PriorityRequest& r) {
                     if (!held) return reply(kNotAuthorized);
                     helper.setPriority(r.priority, held->handle, std::move(reply));
                   },
                   [&](LaunchDaemonRequest& r) { helper.setLaunchDaemon(std::move(r.label), r.enabled, std::move(reply)); },
                   [&](FlushDNSRequest&) { helper.flushDNS(std::move(reply)); },
                   // Not control requests: never decided here.
                   [&](SampleProcessesRequest&) { reply(kNotAuthorized); },
                   [&](VersionRequest&) { reply(kNotAuthorized); },
               },
               request);
  }

  void finish(const AuditRecord& record, ReplyCode code, const PelioHelperProtocol::CodeReply& reply) const {
    if (context_.audit != nullptr) context_.audit->record(record.entry(code));
    reply(code);
  }

  void control(Request request, PelioHelperProtocol::CodeReply reply) {
    AuditRecord record(peer_, request);
    std::shared_ptr<HeldTarget> held;
    std::optional<TargetFacts> facts;
    if (auto pid = targetOf(request)) facts = hold(*pid, record, held);
    const Decision decision = decide(policyPeer(), request, facts);
    std::visit(Overloaded{
                   [&](const Act& a) {
                     record.allowed(a.reason);
                     act(request, held, recorded(std::move(record), std::move(reply)));
                   },
                   [&](const Refuse& r) {
                     record.refused(r.reason);
                     finish(record, r.code, reply);
                   },
                   [&](const Invalid& i) {
                     record.invalid(i.noTarget);
                     finish(record, i.code, reply);
                   },
                   [&](const Ask& a) { askThenAct(a, request, std::move(held), std::move(record), reply); },
               },
               decision);
  }

  // Asks off the connection's thread, then acts when allowed; refuses otherwise; drops the request
  // unanswered when the connection ends first.
  void askThenAct(const Ask& ask, Request& request, std::shared_ptr<HeldTarget> held, AuditRecord record,
                  const PelioHelperProtocol::CodeReply& reply) {
    const ReplyCode refusal = notAuthorizedReply(request);
    auto answered = [this, request = std::move(request), held = std::move(held), record, reply,
                     refusal](std::optional<AuthorizationDecision> answer) mutable {
      if (!answer) {
        // The client went away while the question was open: its request is never acted on.
        record.dropped();
        if (context_.audit != nullptr) context_.audit->record(record.entry(std::nullopt));
        return;
      }
      if (*answer != AuthorizationDecision::allowed) {
        record.refused(*answer == AuthorizationDecision::denied ? "denied by the authority"
                                                                : "the authority gave no answer");
        return finish(record, refusal, reply);
      }
      record.allowed("by the authority");
      act(request, held, recorded(std::move(record), reply));
    };
    if (!questions_.ask(ask.action, ask.details, ask.interactive, context_.options.interactiveTimeout,
                        std::move(answered))) {
      record.refused("too many requests waiting for a decision");
      finish(record, refusal, reply);
    }
  }

  // Whether a snapshot shows every process's usage or only the peer's own: what decide says, the
  // authority's answer held for a while. Not recorded: snapshots are the steady traffic of every client.
  void snapshot(std::uint64_t id, const ReplySender& send) {
    PelioHelperProtocol::SnapshotReply reply = snapshotReplyTo(id, send);
    const Decision decision = decide(policyPeer(), SampleProcessesRequest{}, std::nullopt);
    const auto* ask = std::get_if<Ask>(&decision);
    if (ask == nullptr) return sample(std::holds_alternative<Act>(decision), std::move(reply));
    {
      std::lock_guard lock(mutex_);
      if (Clock::now() < snapshotDecisionUntil_) return sample(snapshotAll_, std::move(reply));
    }
    auto answered = [this, reply](std::optional<AuthorizationDecision> answer) {
      // The connection has gone: nobody is left to send the snapshot to.
      if (!answer) return;
      const bool all = *answer == AuthorizationDecision::allowed;
      {
        std::lock_guard lock(mutex_);
        snapshotAll_ = all;
        snapshotDecisionUntil_ = Clock::now() + context_.options.snapshotDecisionLifetime;
      }
      sample(all, reply);
    };
    // With every question slot taken, the peer gets what needs no question.
    if (!questions_.ask(ask->action, ask->details, ask->interactive, context_.options.snapshotTimeout,
                        std::move(answered))) {
      sample(false, std::move(reply));
    }
  }

  // The snapshot, every process whole (all) or as the peer's own /proc shows them.
  void sample(bool all, PelioHelperProtocol::SnapshotReply reply) {
    const std::uint32_t uid = peer_.credentials.uid;
    if (all) return context_.helper.sampleProcesses(SnapshotView{std::nullopt, uid}, std::move(reply));
    context_.helper.sampleProcesses(
        SnapshotView{Viewer{peer_.credentials.pid, uid, peer_.realGid, peer_.groups, peer_.procMount}, uid},
        std::move(reply));
  }

  const Context& context_;
  const platform::ConnectionPeer peer_;
  std::mutex mutex_;
  bool snapshotAll_ = false;
  Clock::time_point snapshotDecisionUntil_{};
  // Last: its questions use everything above, and are stopped and waited for before it goes.
  AuthorityQuestions questions_;
};

}  // namespace

RequestPipeline::RequestPipeline(Helper& helper, platform::SystemCalls& systemCalls, platform::Authority* authority,
                                 platform::AuditLog* audit, PipelineOptions options)
    : context_{helper, systemCalls, authority, audit, options} {}

std::unique_ptr<platform::RequestSession> RequestPipeline::openSession(const platform::ConnectionPeer& peer) {
  return std::make_unique<PipelineSession>(context_, peer);
}

}  // namespace pelio
