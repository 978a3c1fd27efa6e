// Chooses between the live view and the one-off table, and turns the outcome into an exit status.
#include "pelioctl/TopCommand.h"

#include <cerrno>
#include <ostream>
#include <thread>

#include "pelioctl/CursesTerminal.h"
#include "pelioctl/Pelioctl.h"
#include "pelioctl/TopView.h"
#include "PelioPlatform/Terminal.h"

namespace pelio {
namespace {

// A helper that stops answering would otherwise freeze the view, keys and all.
constexpr std::chrono::seconds kSnapshotTimeout{30};

}  // namespace

int runTopCommand(HelperClient& client, std::ostream& out, std::ostream& err) {
  TopSnapshotSource takeSnapshot = [&client]() -> Result<std::optional<std::string>> {
    auto snapshot = client.sampleProcesses(kSnapshotTimeout);
    if (!snapshot && snapshot.error().code == ETIMEDOUT) {
      return Error{ETIMEDOUT, "the helper did not answer a snapshot request within 30 seconds"};
    }
    return snapshot;
  };
  auto pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };

  std::optional<TopError> error;
  if (platform::standardStreamsAreTerminal()) {
    auto terminal = openCursesTerminal();
    if (terminal) {
      error = runTopView(**terminal, takeSnapshot);
      // Give the terminal back before anything is printed on it.
      terminal->reset();
    } else {
      err << "pelioctl: top: " << terminal.error().message << "; printing one table instead\n";
      error = printTopOnce(out, takeSnapshot, pause);
    }
  } else {
    error = printTopOnce(out, takeSnapshot, pause);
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
