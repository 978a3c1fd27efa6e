// The rules of who may ask what, one row per rule of docs/authorization.md.
#include "PelioHelper/RequestPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pelio {

// Decisions as text in a failure's message.
void PrintTo(const Act& a, std::ostream* out) { *out << "act(" << a.reason << ")"; }
void PrintTo(const Refuse& r, std::ostream* out) { *out << "refuse(" << r.code << ", " << r.reason << ")"; }
void PrintTo(const Invalid& i, std::ostream* out) { *out << "invalid(" << i.code << (i.noTarget ? ", no target)" : ")"); }
void PrintTo(const Ask& a, std::ostream* out) {
  *out << "ask(" << a.action << (a.interactive ? ", interactive" : "");
  for (const auto& [key, value] : a.details) *out << ", " << key << "=" << value;
  *out << ")";
}

namespace {

constexpr std::uint32_t kUser = 4242;
constexpr std::uint32_t kOther = 5151;

TargetFacts process(std::uint32_t real, std::uint32_t effective, std::uint32_t saved, std::int32_t nice = 0) {
  TargetFacts facts;
  facts.realUid = real;
  facts.effectiveUid = effective;
  facts.savedUid = saved;
  facts.highestNice = nice;
  facts.name = "target";
  facts.userName = "user" + std::to_string(effective);
  return facts;
}

TargetFacts helperProcess() {
  TargetFacts facts;
  facts.isHelper = true;
  return facts;
}

TargetFacts gone() {
  TargetFacts facts;
  facts.lookupError = 3;
  return facts;
}

platform::AuthorizationDetails signalDetails(std::int32_t pid, std::uint32_t owner, std::int32_t signal) {
  return {{"pid", std::to_string(pid)}, {"name", "target"}, {"user", "user" + std::to_string(owner)},
          {"signal", std::to_string(signal)}};
}

platform::AuthorizationDetails niceDetails(std::int32_t pid, std::uint32_t owner, std::int32_t nice) {
  return {{"pid", std::to_string(pid)}, {"name", "target"}, {"user", "user" + std::to_string(owner)},
          {"nice", std::to_string(nice)}};
}

TEST(RequestPolicyTest, EveryRuleDecidesAsDocumented) {
  struct Case {
    std::uint32_t uid;
    Request request;
    std::optional<TargetFacts> target;
    Decision expected;
    const char* why;
  };
  const std::string signal(kSignalAction);
  const Case cases[] = {
      // version and snapshot
      {kUser, VersionRequest{}, std::nullopt, Act{"every client may ask"}, "every client may ask the version"},
      {0, SampleProcessesRequest{}, std::nullopt, Act{"root"}, "root sees every process's usage"},
      {kUser, SampleProcessesRequest{}, std::nullopt, Ask{kSnapshotAllAction, {}, false},
       "another peer's snapshot asks snapshot-all, without user interaction"},
      // signal
      {0, SignalRequest{9, 500}, process(0, 0, 0), Act{"root"}, "root may signal anything"},
      {kUser, SignalRequest{15, 500}, process(kUser, kOther, kOther), Act{"the peer may signal it itself"},
       "kill(2): the peer's uid is the target's real uid"},
      {kUser, SignalRequest{15, 500}, process(kOther, kOther, kUser), Act{"the peer may signal it itself"},
       "kill(2): the peer's uid is the target's saved uid"},
      {kUser, SignalRequest{15, 500}, process(kOther, kUser, kOther), Ask{kSignalAction, signalDetails(500, kUser, 15)},
       "an effective uid alone gives no right to signal"},
      {kUser, SignalRequest{9, 500}, process(kOther, kOther, kOther), Ask{kSignalAction, signalDetails(500, kOther, 9)},
       "another user's process asks, naming pid, name, user and signal"},
      // priority
      {0, PriorityRequest{-20, 500}, process(kOther, kOther, kOther, 19), Act{"root"}, "root may lower any nice"},
      {kUser, PriorityRequest{10, 500}, process(kUser, kOther, kOther), Act{"the peer may set it itself"},
       "setpriority(2): the peer's uid is the target's real uid, raising the nice value"},
      {kUser, PriorityRequest{5, 500}, process(kOther, kUser, kOther, 5), Act{"the peer may set it itself"},
       "setpriority(2): the effective uid, and equal to the highest nice of its threads"},
      {kUser, PriorityRequest{4, 500}, process(kUser, kUser, kUser, 5), Ask{kPriorityAction, niceDetails(500, kUser, 4)},
       "below the nice value of one of its threads asks"},
      {kUser, PriorityRequest{5, 500}, process(kOther, kOther, kUser), Ask{kPriorityAction, niceDetails(500, kOther, 5)},
       "a saved uid gives no right to renice"},
      {kUser, PriorityRequest{5, 500}, process(0, 0, 0), Ask{kPriorityAction, niceDetails(500, 0, 5)},
       "root's process asks"},
      // the helper's own process
      {0, SignalRequest{17, 777}, helperProcess(), Refuse{kNotAuthorized, "the helper's own process"},
       "the helper is no target, not even for root"},
      {kUser, PriorityRequest{10, 777}, helperProcess(), Refuse{kNotAuthorized, "the helper's own process"},
       "the helper is no priority target either"},
      // a target that does not exist
      {kUser, SignalRequest{15, 500}, gone(), Invalid{3, true}, "no such process: the errno of finding it"},
      {0, PriorityRequest{0, 500}, gone(), Invalid{3, true}, "no such process, for root too"},
      // the handler's own checks, before any question
      {kUser, SignalRequest{15, 1}, std::nullopt, Invalid{1}, "pid 1: the handler's code"},
      {0, SignalRequest{15, -1}, std::nullopt, Invalid{1}, "a negative pid, even for root"},
      {kUser, SignalRequest{3, 500}, std::nullopt, Invalid{1}, "a signal the helper does not pass on"},
      {kUser, PriorityRequest{21, 500}, std::nullopt, Invalid{22}, "a priority above 20"},
      {kUser, PriorityRequest{-21, 500}, std::nullopt, Invalid{22}, "a priority below -20"},
      {kUser, PriorityRequest{0, 0}, std::nullopt, Invalid{22}, "pid 0"},
      {kUser, LaunchDaemonRequest{"bad label", true}, std::nullopt, Invalid{22}, "a label with a space"},
      {0, LaunchDaemonRequest{"com.apple.x", true}, std::nullopt, Invalid{22}, "the refused prefix, even for root"},
      {kUser, LaunchDaemonRequest{std::nullopt, false}, std::nullopt, Invalid{22}, "no label at all"},
      // daemons and DNS
      {0, LaunchDaemonRequest{"ssh.service", true}, std::nullopt, Act{"root"}, "root may enable a daemon"},
      {kUser, LaunchDaemonRequest{"ssh.service", false}, std::nullopt,
       Ask{kDaemonAction, {{"label", "ssh.service"}, {"enabled", "false"}}}, "a daemon always asks, naming it"},
      {0, FlushDNSRequest{}, std::nullopt, Act{"root"}, "root may flush"},
      {kUser, FlushDNSRequest{}, std::nullopt, Ask{kFlushDNSAction, {}}, "a flush always asks"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(PolicyPeer{c.uid}, c.request, c.target), c.expected) << c.why;
  }
}

TEST(RequestPolicyTest, OnlyAValidSignalOrPriorityNamesATargetToHold) {
  struct Case {
    Request request;
    std::optional<std::int32_t> target;
    const char* why;
  };
  const Case cases[] = {
      {SignalRequest{15, 500}, 500, "a signal"},
      {PriorityRequest{-3, 501}, 501, "a priority"},
      {SignalRequest{15, 1}, std::nullopt, "pid 1 is refused without a look"},
      {SignalRequest{4, 500}, std::nullopt, "a signal not passed on"},
      {PriorityRequest{40, 500}, std::nullopt, "out of range"},
      {LaunchDaemonRequest{"ssh.service", true}, std::nullopt, "a daemon has no process"},
      {FlushDNSRequest{}, std::nullopt, "nor has a flush"},
      {SampleProcessesRequest{}, std::nullopt, "nor a snapshot"},
      {VersionRequest{}, std::nullopt, "nor the version"},
  };
  for (const Case& c : cases) EXPECT_EQ(targetOf(c.request), c.target) << c.why;
}

}  // namespace
}  // namespace pelio
