// A text authentication agent for this process, so that a person at its terminal can answer polkit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace pelio::platform {

// An agent that runs while this exists; ending it stops the agent and reaps it.
class AgentSession {
 public:
  virtual ~AgentSession() = default;
};

class AuthenticationAgentStarter {
 public:
  virtual ~AuthenticationAgentStarter() = default;
  // Starts an agent for the calling process and returns once the agent is ready to be asked (or
  // has ended), so that a request sent afterwards can be answered through it. None when there is
  // no terminal to ask on, or the agent did not start or say it was ready in time: whatever then
  // needs a person's answer is refused.
  virtual std::unique_ptr<AgentSession> start() = 0;
};

struct TextAgentOptions {
  // Run by this absolute path, never looked up on PATH: the client runs set-group-ID.
  std::string program = "/usr/bin/pkttyagent";
  // The terminal the agent asks on; no agent when it is not a terminal.
  int terminalFd = 0;
  // How long the agent may take to say it is ready before it is given up.
  std::chrono::milliseconds readyWait{10000};
};

// Starts `program --process PID --notify-fd N --fallback` for the calling process, as other
// command-line tools do, and waits for the notify descriptor to close.
std::unique_ptr<AuthenticationAgentStarter> makeTextAuthenticationAgentStarter(TextAgentOptions options = {});

}  // namespace pelio::platform
