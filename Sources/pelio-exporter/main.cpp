// pelio-exporter: serves the helper's process figures as Prometheus metrics.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PelioPlatform/client/ListenSockets.h"
#include "PelioPlatform/client/Memory.h"
#include "PelioPlatform/client/ProcessCgroup.h"
#include "PelioPlatform/client/StandardStreams.h"
#include "PelioBuildConfig.h"
#include "pelio-exporter/ExporterOptions.h"
#include "pelio-exporter/HelperSnapshots.h"
#include "pelio-exporter/HttpServer.h"
#include "pelio-exporter/MetricsCollector.h"
#include "pelio-exporter/MetricsEndpoint.h"
#include "pelio-exporter/WebConfig.h"

namespace {

using pelio::platform::StandardStream;
using pelio::platform::writeStandardStream;

int complain(const std::string& message, int status) {
  writeStandardStream(StandardStream::error, "pelio-exporter: " + message + "\n");
  return status;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  pelio::Result<pelio::ExporterOptions> parsed = pelio::parseExporterOptions(arguments);
  if (!parsed.ok()) return complain(parsed.error().message + " (see --help)", pelio::kExporterUsageError);
  const pelio::ExporterOptions& options = *parsed;
  if (options.help) return writeStandardStream(StandardStream::output, pelio::exporterUsage()) ? 0 : 1;
  if (options.version) {
    return writeStandardStream(StandardStream::output, std::string("pelio-exporter ") + PELIO_VERSION + "\n") ? 0 : 1;
  }

  // Large buffers (the document, a page) go back to the system when freed, and the server's
  // threads share the allocator's arenas: the exporter stays small between scrapes.
  pelio::platform::boundRetainedMemory();

  pelio::HttpServerOptions serverOptions;
  pelio::CheckCredentials check;
  if (!options.webConfigFile.empty()) {
    pelio::Result<pelio::WebConfig> config = pelio::loadWebConfig(options.webConfigFile);
    if (!config.ok()) return complain(config.error().message, 1);
    serverOptions.tlsCertificate = config->tlsCertificate;
    serverOptions.tlsKey = config->tlsKey;
    if (!config->users.empty()) {
      check = [users = config->users](const std::string& user, const std::string& password) {
        return pelio::checkBasicCredentials(users, user, password);
      };
    }
  }

  pelio::Result<std::vector<pelio::platform::UniqueFd>> listeners = pelio::platform::takeActivatedSockets();
  if (!listeners.ok()) return complain(listeners.error().message, 1);
  if (listeners->empty()) {
    for (const pelio::ListenAddress& address : options.listen) {
      pelio::Result<pelio::platform::UniqueFd> socket = pelio::platform::listenTcp(address.address, address.port);
      if (!socket.ok()) return complain(socket.error().message, 1);
      listeners->push_back(std::move(*socket));
    }
  }
  // Room for many connections at once: a crowd of slow clients must not starve the scrapes.
  const std::uint64_t descriptors = pelio::platform::raiseDescriptorLimit();
  const std::uint64_t room = descriptors > 128 ? (descriptors - 64) / listeners->size() : 16;
  serverOptions.connectionLimit = static_cast<unsigned>(std::min<std::uint64_t>(serverOptions.connectionLimit, room));

  pelio::ConnectOptions connect;
  connect.socketPath = options.helperSocket;
  auto snapshots = std::make_shared<pelio::HelperSnapshots>(pelio::helperClientConnector(connect), options.helperTimeout);
  pelio::ExporterFigures self;
  self.version = PELIO_VERSION;
  self.maxProcessSeries = options.maxProcessSeries;
  // The log says when the helper stops answering and when it answers again, once each time.
  auto take = [snapshots, answered = std::optional<bool>()]() mutable {
    pelio::Result<std::vector<pelio::ProcessRow>> rows = snapshots->take();
    if (answered != rows.ok()) {
      writeStandardStream(StandardStream::error,
                          rows.ok() ? std::string("pelio-exporter: the helper answers\n")
                                    : "pelio-exporter: no snapshot: " + rows.error().message + "\n");
      answered = rows.ok();
    }
    return rows;
  };
  pelio::MetricsCollector collector(
      std::move(take),
      pelio::ProcessGroups(options.grouping, options.maxProcessSeries, options.emptyGroupRetentionSeconds),
      pelio::UnitCache(pelio::platform::readProcessCgroup, options.unitRefreshSeconds), monotonicSeconds, self,
      [snapshots] { return static_cast<std::uint64_t>(snapshots->connections()); },
      [] { pelio::platform::releaseFreeMemory(); });
  pelio::MetricsEndpoint endpoint(collector, options.metricsPath, check);

  pelio::Result<std::unique_ptr<pelio::HttpServer>> server = pelio::HttpServer::start(
      std::move(*listeners), serverOptions, [&endpoint](const pelio::HttpRequest& request) { return endpoint.serve(request); });
  if (!server.ok()) return complain(server.error().message, 1);
  // Serves until the service manager (or whoever started it) ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
