// The text authentication agent, on a platform that has none: no agent starts, so whatever needs
// a person's answer is refused.
#include "PelioPlatform/client/TextAgent.h"

namespace pelio::platform {
namespace {

class UnsupportedAgentStarter final : public AuthenticationAgentStarter {
 public:
  std::unique_ptr<AgentSession> start() override { return nullptr; }
};

}  // namespace

std::unique_ptr<AuthenticationAgentStarter> makeTextAuthenticationAgentStarter(TextAgentOptions) {
  return std::make_unique<UnsupportedAgentStarter>();
}

}  // namespace pelio::platform
