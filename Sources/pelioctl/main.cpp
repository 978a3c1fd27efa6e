// pelioctl: the command-line client of the helper. It loads only what the requests and their
// plain replies need; the commands that read snapshot documents run in pelioctl-view, which it
// executes from its own directory in its place.
#include <string>
#include <vector>

#include "PelioPlatform/client/Companion.h"
#include "PelioPlatform/client/Memory.h"
#include "PelioPlatform/client/TextAgent.h"
#include "pelioctl/Pelioctl.h"

int main(int argc, char** argv) {
  // A snapshot's document is megabytes, taken once: its pages go when the process does.
  pelio::platform::keepFreedMemoryUntilExit();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto views = [argv](const pelio::PelioctlInvocation&, pelio::PelioctlStreams& streams) {
    pelio::Status ran = pelio::platform::execProgramBesideSelf("pelioctl-view", argv);
    return pelio::pelioctlComplain(streams, ran.error().message, pelio::kPelioctlFailure);
  };
  // On a terminal, a text agent lets the user answer polkit while a control request waits.
  auto agents = pelio::platform::makeTextAuthenticationAgentStarter();
  return pelio::runPelioctl(arguments, pelio::pelioctlStandardStreams(), views, agents.get());
}
