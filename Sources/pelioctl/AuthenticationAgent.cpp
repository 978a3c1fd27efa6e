// The text agent pelioctl runs while a control request waits for its reply.
#include "pelioctl/AuthenticationAgent.h"

namespace pelio {

bool mayNeedAuthentication(PelioctlCommand command) {
  switch (command) {
    case PelioctlCommand::signal:
    case PelioctlCommand::renice:
    case PelioctlCommand::daemon:
    case PelioctlCommand::flushDNS:
      return true;
    case PelioctlCommand::help:
    case PelioctlCommand::version:
    case PelioctlCommand::snapshot:
    case PelioctlCommand::show:
    case PelioctlCommand::top:
    case PelioctlCommand::ownVersion:
      return false;
  }
  return false;
}

std::unique_ptr<platform::AgentSession> startAgentFor(PelioctlCommand command,
                                                      platform::AuthenticationAgentStarter* starter) {
  if (starter == nullptr || !mayNeedAuthentication(command)) return nullptr;
  return starter->start();
}

}  // namespace pelio
