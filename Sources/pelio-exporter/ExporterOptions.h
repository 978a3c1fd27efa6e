// The exporter's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PelioShared/Result.h"
#include "pelio-exporter/ProcessGroups.h"

namespace pelio {

// The port the exporter listens on unless told otherwise (process-exporter has 9256).
inline constexpr std::uint16_t kExporterDefaultPort = 9956;

// Exit status of a command line that cannot be used.
inline constexpr int kExporterUsageError = 2;

struct ListenAddress {
  // Numeric IPv4 or IPv6 address, without brackets.
  std::string address;
  std::uint16_t port = kExporterDefaultPort;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

struct ExporterOptions {
  bool help = false;
  bool version = false;
  // Where to listen when the service manager passes no sockets: both loopback addresses unless given.
  std::vector<ListenAddress> listen;
  std::string metricsPath = "/metrics";
  // TLS and basic authentication; none unless given.
  std::string webConfigFile;
  // The helper's socket; empty means the default.
  std::string helperSocket;
  std::chrono::milliseconds helperTimeout{10'000};
  Grouping grouping = Grouping::nameUserUnit;
  std::size_t maxProcessSeries = 10'000;
  // How long a group whose processes have all ended is still published.
  double emptyGroupRetentionSeconds = 300;
  // How often a process's unit is read again.
  double unitRefreshSeconds = 60;
};

// "HOST:PORT", "[V6]:PORT" or ":PORT" (both loopback addresses); an error says what is wrong.
Result<std::vector<ListenAddress>> parseListenAddress(std::string_view text);

// Flags as `--name=value` or `--name value`. An error names the flag and what is wrong with it.
Result<ExporterOptions> parseExporterOptions(const std::vector<std::string>& arguments);

// The --help text.
std::string exporterUsage();

}  // namespace pelio
