// The live view's requests made with a text agent up, so that polkit can ask the person at the
// terminal, with the view's screen handed back to the terminal while the agent may prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PelioPlatform/client/TextAgent.h"
#include "pelioctl-view/TopView.h"

namespace pelio {

// Each request: the screen is suspended, an agent started, the request made and answered, the
// agent stopped and the screen restored. Where no agent starts (no starter, no terminal), the
// screen is restored before the request goes and what needs a person is refused as before, the
// status line saying how to get it authorized.
class AgentTopActions final : public TopActions {
 public:
  AgentTopActions(TopActions& actions, TopTerminal& terminal, platform::AuthenticationAgentStarter* starter)
      : actions_(actions), terminal_(terminal), starter_(starter) {}

  Result<ReplyCode> sendSignal(std::int32_t signal, std::int32_t pid) override;
  Result<ReplyCode> setPriority(std::int32_t priority, std::int32_t pid) override;
  Result<ReplyCode> setDaemon(const std::string& label, bool enabled) override;

 private:
  Result<ReplyCode> withAgent(const std::function<Result<ReplyCode>()>& request);

  TopActions& actions_;
  TopTerminal& terminal_;
  platform::AuthenticationAgentStarter* starter_;
};

}  // namespace pelio
