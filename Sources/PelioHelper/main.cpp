// The helper's entry: the one Helper, then the listener it serves, then serving for ever.
#include <memory>

#include "PelioHelper/Helper.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/HelperProtocol.h"

namespace {

// Both live for the whole process; nothing ever releases or replaces them.
std::unique_ptr<pelio::Helper> helper;
std::unique_ptr<pelio::platform::Listener> listener;

}  // namespace

int main() {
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
