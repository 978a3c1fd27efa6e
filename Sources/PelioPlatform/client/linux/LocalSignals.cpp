// Signal numbers and the nice range on Linux.
#include "PelioPlatform/client/LocalSignals.h"

#include <signal.h>

#include <array>
#include <utility>

namespace pelio::platform {

std::optional<int> localSignalNumber(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 8> kSignals = {{
      {"HUP", SIGHUP}, {"INT", SIGINT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
      {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  }};
  for (const auto& [known, number] : kSignals) {
    if (known == name) return number;
  }
  return std::nullopt;
}

// setpriority(2) clamps to 19.
int highestNiceValue() { return 19; }

}  // namespace pelio::platform
