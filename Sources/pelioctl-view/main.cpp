// pelioctl-view: pelioctl with the commands that read snapshot documents (show, snapshot --pretty,
// top), which pelioctl hands over to it. It runs every other command too, as pelioctl would.
#include <string>
#include <vector>

#include "PelioPlatform/client/Memory.h"
#include "pelioctl/Pelioctl.h"
#include "pelioctl-view/PelioctlViews.h"

int main(int argc, char** argv) {
  // The live view takes a snapshot document of megabytes every second, and rows as many: freed
  // blocks are used again for the next rather than mapped, zeroed, faulted in and unmapped anew.
  // Set before the connection's reader thread starts, so that it shares the one arena.
  pelio::platform::boundRetainedMemory();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pelio::runPelioctl(arguments, pelio::pelioctlStandardStreams(), pelio::runPelioctlView);
}
