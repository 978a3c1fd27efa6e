// The helper's entry: the service, the pipeline in front of it and the admission, then the
// listener they serve, then serving for ever.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "PelioHelper/Helper.h"
#include "PelioHelper/HelperAdmission.h"
#include "PelioHelper/RequestPipeline.h"
#include "PelioPlatform/AuditLog.h"
#include "PelioPlatform/Authority.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/client/Memory.h"
#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/HelperProtocol.h"
#include "PelioBuildConfig.h"

namespace {

// All live for the whole process; nothing ever releases or replaces them. Each uses those above it.
std::unique_ptr<pelio::Helper> helper;
std::unique_ptr<pelio::platform::Authority> authority;
std::unique_ptr<pelio::platform::AuditLog> audit;
std::unique_ptr<pelio::RequestPipeline> pipeline;
std::unique_ptr<pelio::HelperAdmission> admission;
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
  authority = pelio::platform::makePolkitAuthority();
  audit = pelio::platform::makeAuditLog();
  pipeline = std::make_unique<pelio::RequestPipeline>(*helper, helper->systemCalls(), authority.get(), audit.get());
  admission = std::make_unique<pelio::HelperAdmission>(*pipeline, audit.get());

  listener = pelio::platform::makeListener(pelio::HelperConstants::machService);
  // No socket to serve (a foreign or unsafe one refused): nothing can reach us, so end and let the
  // service manager report the exit status.
  if (!listener) return 1;
  listener->setDelegate(admission.get());
  listener->resume();
  pelio::platform::notifyServiceReady();
  listener->run();
}
