// The helper's entry: the one Helper, then the listener it serves, then serving for ever.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "PelioHelper/Helper.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/Memory.h"
#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioBuildConfig.h"

namespace {

// Both live for the whole process; nothing ever releases or replaces them.
std::unique_ptr<pelio::Helper> helper;
std::unique_ptr<pelio::platform::Listener> listener;

constexpr const char* kUsage =
    "usage: pelio-helper [--version | --help]\n"
    "\n"
    "The privileged helper. The service manager starts it as root on the first connection to its\n"
    "socket unit; it takes no arguments and reads no configuration. See pelio-helper(8).\n";

}  // namespace

int main(int argc, char** argv) {
  // The only arguments are the two questions a person asks by hand; the service manager passes none.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pelio-helper %s (protocol version %s)\n", PELIO_VERSION,
                std::string(pelio::HelperConstants::version).c_str());
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "pelio-helper: unexpected argument '%s'\n\n%s", argv[1], kUsage);
    return 2;
  }

  // Before any thread starts: the allocator's arenas are set up per thread.
  pelio::platform::boundRetainedMemory();
  // The process source raises the descriptor limit itself, before it keeps any descriptor.
  helper = std::make_unique<pelio::Helper>(
      pelio::Helper::Dependencies::platformDefaults(pelio::platform::makePreferredProcessSource()));

  listener = pelio::platform::makeListener(pelio::HelperConstants::machService);
  // No socket to serve (a foreign or unsafe one refused): nothing can reach us, so end and let the
  // service manager report the exit status.
  if (!listener) return 1;
  listener->setDelegate(helper.get());
  listener->resume();
  pelio::platform::notifyServiceReady();
  listener->run();
}
