// The text agent pelioctl runs while a control request waits for its reply.
#pragma once

#include <memory>

#include "PelioPlatform/client/TextAgent.h"
#include "pelioctl/PelioctlCommands.h"

namespace pelio {

// True for the requests the helper may have to ask polkit about (a signal, a priority, a daemon,
// a DNS flush), whose answer may need a person's password.
bool mayNeedAuthentication(PelioctlCommand command);

// For such a command, an agent started through starter and ready to be asked; it runs until the
// session is dropped. None for any other command, without a starter, or when none could start
// (no terminal): the request is then sent anyway, and what needs a person is refused.
std::unique_ptr<platform::AgentSession> startAgentFor(PelioctlCommand command,
                                                      platform::AuthenticationAgentStarter* starter);

}  // namespace pelio
