// The live view's requests made with a text agent up.
#include "pelioctl-view/TopAgentActions.h"

#include <memory>

namespace pelio {

Result<ReplyCode> AgentTopActions::sendSignal(std::int32_t signal, std::int32_t pid) {
  return withAgent([&] { return actions_.sendSignal(signal, pid); });
}

Result<ReplyCode> AgentTopActions::setPriority(std::int32_t priority, std::int32_t pid) {
  return withAgent([&] { return actions_.setPriority(priority, pid); });
}

Result<ReplyCode> AgentTopActions::setDaemon(const std::string& label, bool enabled) {
  return withAgent([&] { return actions_.setDaemon(label, enabled); });
}

Result<ReplyCode> AgentTopActions::withAgent(const std::function<Result<ReplyCode>()>& request) {
  if (starter_ == nullptr) return request();
  // The agent reads the password from the terminal and echoes its prompt there: curses must not
  // hold the keys or the screen meanwhile.
  terminal_.suspend();
  std::unique_ptr<platform::AgentSession> agent = starter_->start();
  if (!agent) {
    terminal_.resume();
    return request();
  }
  Result<ReplyCode> code = request();
  // Stopped and reaped before the screen is taken again, so it prints nothing over the view.
  agent.reset();
  terminal_.resume();
  return code;
}

}  // namespace pelio
