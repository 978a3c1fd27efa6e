// pelioctl runs an authentication agent around each control request, and for nothing else.
#include "pelioctl/AuthenticationAgent.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Fakes/FakeHelperServer.h"
#include "Fakes/RecordingAgentStarter.h"
#include "PelioShared/WireProtocol.h"
#include "pelioctl/Pelioctl.h"

namespace pelio {
namespace {

using testing::FakeHelperServer;

// What happened, in order, across pelioctl's thread and the fake helper's.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The fake agent's record, kept with the helper's events in one log.
testing::RecordingAgentStarter recordingStarter(EventLog& log, bool terminal) {
  return testing::RecordingAgentStarter([&log](std::string event) { log.add(std::move(event)); }, terminal);
}

// Runs pelioctl with the starter against the fake helper, which logs the request it got and
// answers it with reply.
int runAgainstHelper(std::vector<std::string> arguments, platform::AuthenticationAgentStarter& starter, EventLog& log,
                     const std::function<Frame(const Frame&)>& reply, std::string* out = nullptr) {
  FakeHelperServer server;
  arguments.insert(arguments.begin(), "--socket=" + server.path());
  std::string stdoutText;
  PelioctlStreams streams{[&](std::string_view bytes) { return stdoutText.append(bytes), true; },
                          [](std::string_view) { return true; }, []() -> Result<std::string> { return std::string(); }};
  auto noViews = [](const PelioctlInvocation&, PelioctlStreams&) { return kPelioctlFailure; };
  auto pending = std::async(std::launch::async, [&] { return runPelioctl(arguments, streams, noViews, &starter); });
  {
    auto peer = server.accept();
    if (peer->valid() && peer->admit()) {
      if (auto request = peer->readFrame()) {
        log.add("request");
        peer->send(reply(*request));
      }
    }
  }
  int status = pending.get();
  if (out) *out = stdoutText;
  return status;
}

Frame codeReply(const Frame& request, ReplyCode code) { return makeCodeReply(request.requestId, code); }

TEST(PelioctlAuthenticationAgent, ControlRequestsWaitWithAnAgentReadyBeforeTheyAreSent) {
  const std::vector<std::vector<std::string>> commands = {
      {"signal", "TERM", "4242"}, {"renice", "5", "4242"}, {"daemon", "enable", "org.example.agent"}, {"flush-dns"}};
  for (const auto& command : commands) {
    EventLog log;
    testing::RecordingAgentStarter starter = recordingStarter(log, true);
    std::string out;
    int status = runAgainstHelper(command, starter, log, [](const Frame& r) { return codeReply(r, 0); }, &out);
    EXPECT_EQ(status, kPelioctlSuccess) << command[0];
    EXPECT_EQ(out, "0\n") << command[0];
    EXPECT_EQ(log.events(), (std::vector<std::string>{"agent ready", "request", "agent stopped"})) << command[0];
  }
}

TEST(PelioctlAuthenticationAgent, WithoutATerminalTheRequestStillGoesAndTheRefusalIsPrinted) {
  EventLog log;
  testing::RecordingAgentStarter starter = recordingStarter(log, false);
  std::string out;
  int status = runAgainstHelper({"signal", "KILL", "1"}, starter, log, [](const Frame& r) { return codeReply(r, 1); },
                                &out);
  EXPECT_EQ(status, kPelioctlFailure);
  EXPECT_EQ(out, "1\n");
  EXPECT_EQ(log.events(), (std::vector<std::string>{"no agent", "request"}));
}

TEST(PelioctlAuthenticationAgent, RequestsThatNeverAskPolkitStartNoAgent) {
  EventLog log;
  testing::RecordingAgentStarter starter = recordingStarter(log, true);
  int status = runAgainstHelper({"version"}, starter, log,
                                [](const Frame& r) { return makeVersionReply(r.requestId, "1"); });
  EXPECT_EQ(status, kPelioctlSuccess);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"request"}));
  for (auto command : {PelioctlCommand::help, PelioctlCommand::version, PelioctlCommand::snapshot,
                       PelioctlCommand::show, PelioctlCommand::top, PelioctlCommand::ownVersion}) {
    EXPECT_EQ(startAgentFor(command, &starter), nullptr);
  }
  EXPECT_EQ(log.events().size(), 1u) << "an agent was started";
  EXPECT_EQ(startAgentFor(PelioctlCommand::signal, nullptr), nullptr) << "no starter, no agent";
}

}  // namespace
}  // namespace pelio
