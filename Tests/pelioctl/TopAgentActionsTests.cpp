// The live view's requests run with a text agent up and the screen handed back meanwhile.
#include "pelioctl-view/TopAgentActions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Fakes/FakeTopTerminal.h"
#include "Fakes/RecordingAgentStarter.h"

namespace pelio {
namespace {

using Journal = std::vector<std::string>;

class RecordingActions final : public TopActions {
 public:
  explicit RecordingActions(Journal& journal) : journal_(journal) {}
  Result<ReplyCode> sendSignal(std::int32_t signal, std::int32_t pid) override {
    journal_.push_back("signal " + std::to_string(signal) + " to " + std::to_string(pid));
    return ReplyCode{0};
  }
  Result<ReplyCode> setPriority(std::int32_t priority, std::int32_t pid) override {
    journal_.push_back("nice " + std::to_string(priority) + " for " + std::to_string(pid));
    return ReplyCode{1};
  }
  Result<ReplyCode> setDaemon(const std::string& label, bool enabled) override {
    journal_.push_back((enabled ? "enable " : "disable ") + label);
    return Error{EPIPE, "the helper went away"};
  }

 private:
  Journal& journal_;
};

struct Fixture {
  explicit Fixture(bool agentStarts, bool withStarter = true)
      : actions(journal), starter([this](std::string event) { journal.push_back(std::move(event)); }, agentStarts),
        agentActions(actions, terminal, withStarter ? &starter : nullptr) {
    terminal.journal = &journal;
  }
  Journal journal;
  FakeTopTerminal terminal;
  RecordingActions actions;
  testing::RecordingAgentStarter starter;
  AgentTopActions agentActions;
};

// Each kind of request is made with the agent up and the screen put aside around it, and its
// reply (a code or the helper's loss) passed on unchanged.
TEST(TopAgentActions, EachRequestRunsWithTheAgentUpAndTheScreenSuspended) {
  struct Case {
    const char* name;
    std::function<Result<ReplyCode>(TopActions&)> request;
    std::string made;
    std::optional<ReplyCode> code;
  };
  const std::vector<Case> cases = {
      {"signal", [](TopActions& a) { return a.sendSignal(15, 4242); }, "signal 15 to 4242", 0},
      {"nice", [](TopActions& a) { return a.setPriority(5, 4242); }, "nice 5 for 4242", 1},
      {"daemon", [](TopActions& a) { return a.setDaemon("cron", true); }, "enable cron", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(true);
    Result<ReplyCode> code = c.request(fixture.agentActions);
    EXPECT_EQ(fixture.journal, (Journal{"screen suspended", "agent ready", c.made, "agent stopped", "screen restored"}));
    if (c.code) {
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, *c.code);
    } else {
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().code, EPIPE);
    }
  }
}

// No agent could start: the screen comes back before the request goes, so nothing waits on a
// bare terminal, and the refusal reaches the status line as it would without an agent.
TEST(TopAgentActions, WithoutAnAgentTheScreenIsRestoredBeforeTheRequest) {
  Fixture fixture(false);
  Result<ReplyCode> code = fixture.agentActions.setPriority(-5, 7);
  EXPECT_EQ(fixture.journal, (Journal{"screen suspended", "no agent", "screen restored", "nice -5 for 7"}));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
}

TEST(TopAgentActions, WithoutAStarterTheScreenIsNeverSuspended) {
  Fixture fixture(true, false);
  ASSERT_TRUE(fixture.agentActions.sendSignal(9, 7));
  EXPECT_EQ(fixture.journal, (Journal{"signal 9 to 7"}));
  EXPECT_EQ(fixture.terminal.suspends(), 0);
}

}  // namespace
}  // namespace pelio
