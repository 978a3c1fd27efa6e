// Chooses between the live view and the one-off table, and turns the outcome into an exit status.
#include "pelioctl-view/TopCommand.h"

#include <cerrno>
#include <ostream>
#include <thread>

#include "pelioctl-view/CursesTerminal.h"
#include "pelioctl/Pelioctl.h"
#include "pelioctl-view/TopAgentActions.h"
#include "pelioctl-view/TopView.h"
#include "PelioPlatform/client/Terminal.h"

namespace pelio {
namespace {

// A helper that stops answering would otherwise freeze the view, keys and all.
constexpr std::chrono::seconds kSnapshotTimeout{30};
constexpr std::chrono::seconds kControlTimeout{30};

class HelperActions final : public TopActions {
 public:
  explicit HelperActions(HelperClient& client) : client_(client) {}
  Result<ReplyCode> sendSignal(std::int32_t signal, std::int32_t pid) override {
    const auto named = wireSignalOf(signal);
    if (!named) return Error{EINVAL, "no such signal: " + std::to_string(signal)};
    return answered(client_.sendSignal(*named, pid, kControlTimeout));
  }
  Result<ReplyCode> setPriority(std::int32_t priority, std::int32_t pid) override {
    return answered(client_.setPriority(priority, pid, kControlTimeout));
  }
  Result<ReplyCode> setDaemon(const std::string& label, bool enabled) override {
    return answered(client_.setLaunchDaemon(label, enabled, kControlTimeout));
  }

 private:
  static Result<ReplyCode> answered(Result<ReplyCode> code) {
    if (!code && code.error().code == ETIMEDOUT) {
      return Error{ETIMEDOUT, "the helper did not answer a request within 30 seconds"};
    }
    return code;
  }
  HelperClient& client_;
};

}  // namespace

int runTopCommand(HelperClient& client, const PelioctlInvocation& invocation, std::ostream& out, std::ostream& err) {
  TopOptions options;
  if (invocation.interval) options.interval = *invocation.interval;
  if (auto sort = topSortKeyNamed(invocation.sort)) options.sort = *sort;
  options.user = invocation.user;
  TopSnapshotSource takeSnapshot = [&client]() -> Result<std::optional<std::string>> {
    auto snapshot = client.sampleProcesses(kSnapshotTimeout);
    if (!snapshot && snapshot.error().code == ETIMEDOUT) {
      return Error{ETIMEDOUT, "the helper did not answer a snapshot request within 30 seconds"};
    }
    return snapshot;
  };
  auto pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  HelperActions actions(client);
  std::unique_ptr<platform::HostMonitor> host = platform::makeHostMonitor();
  options.reportsPower = host->reportsPower();

  std::optional<TopError> error;
  if (platform::standardStreamsAreTerminal()) {
    auto terminal = openCursesTerminal();
    if (terminal) {
      // polkit may ask the person at this terminal about a signal or a nice value.
      auto agents = platform::makeTextAuthenticationAgentStarter();
      AgentTopActions agentActions(actions, **terminal, agents.get());
      error = runTopView(**terminal, takeSnapshot, agentActions, *host, options);
      // Give the terminal back before anything is printed on it.
      terminal->reset();
    } else {
      err << "pelioctl: top: " << terminal.error().message << "; printing one table instead\n";
      error = printTopOnce(out, takeSnapshot, pause, options);
    }
  } else {
    error = printTopOnce(out, takeSnapshot, pause, options);
  }
  if (!error) {
    if (out) return kPelioctlSuccess;
    err << "pelioctl: cannot write to standard output\n";
    return kPelioctlFailure;
  }
  err << "pelioctl: top: " << error->message << "\n";
  return error->failure == TopFailure::helperGone ? kPelioctlNoHelper : kPelioctlFailure;
}

}  // namespace pelio
