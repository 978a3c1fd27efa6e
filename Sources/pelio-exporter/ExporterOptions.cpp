// Reads the exporter's flags.
#include "pelio-exporter/ExporterOptions.h"

#include "PelioShared/WireProtocol.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace pelio {
namespace {

std::optional<std::uint64_t> parseCount(std::string_view text, std::uint64_t lowest, std::uint64_t highest) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(std::string_view text, double lowest, double highest) {
  double value = 0;
  if (text.ends_with('s')) text.remove_suffix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value < lowest || value > highest) return std::nullopt;
  return value;
}

Error usage(std::string message) { return Error{0, std::move(message)}; }

}  // namespace

Result<std::vector<ListenAddress>> parseListenAddress(std::string_view text) {
  const std::string shown(text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return usage("--web.listen-address " + shown + ": expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  const std::optional<std::uint64_t> port = parseCount(text.substr(colon + 1), 1, 65535);
  if (!port) return usage("--web.listen-address " + shown + ": the port must be a number from 1 to 65535");
  const auto portNumber = static_cast<std::uint16_t>(*port);
  if (host.empty()) return std::vector<ListenAddress>{{"127.0.0.1", portNumber}, {"::1", portNumber}};
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return usage("--web.listen-address " + shown + ": unclosed [");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return usage("--web.listen-address " + shown + ": an IPv6 address goes in brackets, [::1]:PORT");
  }
  if (host == "localhost") return std::vector<ListenAddress>{{"127.0.0.1", portNumber}, {"::1", portNumber}};
  for (char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') {
      return usage("--web.listen-address " + shown + ": the host must be a numeric address or localhost");
    }
  }
  return std::vector<ListenAddress>{{std::string(host), portNumber}};
}

Result<ExporterOptions> parseExporterOptions(const std::vector<std::string>& arguments) {
  ExporterOptions options;
  bool listenGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    if (argument == "--version") {
      options.version = true;
      continue;
    }
    if (!argument.starts_with("--")) return usage("unexpected argument " + argument);
    std::string name = argument;
    std::optional<std::string> value;
    if (const std::size_t equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    static constexpr std::string_view kTakesValue[] = {"--web.listen-address", "--web.telemetry-path",
                                                       "--web.config.file",    "--socket",
                                                       "--helper.timeout",     "--group-by",
                                                       "--max-process-series", "--group-retention"};
    bool known = false;
    for (std::string_view flag : kTakesValue) known = known || name == flag;
    if (!known) return usage("unknown flag " + name);
    if (!value) {
      if (i + 1 >= arguments.size()) return usage(name + " needs a value");
      value = arguments[++i];
    }

    if (name == "--web.listen-address") {
      Result<std::vector<ListenAddress>> addresses = parseListenAddress(*value);
      if (!addresses.ok()) return addresses.error();
      if (!listenGiven) options.listen.clear();
      listenGiven = true;
      options.listen.insert(options.listen.end(), addresses->begin(), addresses->end());
    } else if (name == "--web.telemetry-path") {
      bool plain = value->starts_with('/') && *value != "/";
      for (char c : *value) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                          c == '-' || c == '_' || c == '.' || c == '~');
      }
      if (!plain) return usage("--web.telemetry-path " + *value + ": expected a path such as /metrics (letters, digits, /-_.~)");
      options.metricsPath = *value;
    } else if (name == "--web.config.file") {
      if (value->empty()) return usage("--web.config.file needs a file");
      options.webConfigFile = *value;
    } else if (name == "--socket") {
      if (value->empty()) return usage("--socket needs a path");
      options.helperSocket = *value;
    } else if (name == "--helper.timeout") {
      const std::optional<double> seconds = parseSeconds(*value, 0.1, 600);
      if (!seconds) return usage("--helper.timeout " + *value + ": expected seconds from 0.1 to 600");
      options.helperTimeout = std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
    } else if (name == "--group-by") {
      if (*value == "name-user-unit") {
        options.grouping = Grouping::nameUserUnit;
      } else if (*value == "name") {
        options.grouping = Grouping::name;
      } else if (*value == "process") {
        options.grouping = Grouping::process;
      } else {
        return usage("--group-by " + *value + ": expected name-user-unit, name or process");
      }
    } else if (name == "--max-process-series") {
      const std::optional<std::uint64_t> count = parseCount(*value, 1, 10'000'000);
      if (!count) return usage("--max-process-series " + *value + ": expected a number from 1 to 10000000");
      options.maxProcessSeries = static_cast<std::size_t>(*count);
    } else if (name == "--group-retention") {
      const std::optional<double> seconds = parseSeconds(*value, 0, 30 * 86400);
      if (!seconds) return usage("--group-retention " + *value + ": expected seconds from 0 to 2592000");
      options.emptyGroupRetentionSeconds = *seconds;
    }
  }
  if (!listenGiven) options.listen = {{"127.0.0.1", kExporterDefaultPort}, {"::1", kExporterDefaultPort}};
  return options;
}

std::string exporterUsage() {
  return std::string("usage: pelio-exporter [FLAGS]\n")+
         "Serves the helper's process figures as Prometheus metrics over HTTP (text format 0.0.4, or\n"
         "OpenMetrics 1.0 when the scrape's Accept header asks for it).\n"
         "\n"
         "  --web.listen-address=HOST:PORT  where to listen when the service manager passes no socket;\n"
         "                                  repeatable; default 127.0.0.1:9956 and [::1]:9956\n"
         "  --web.telemetry-path=PATH       the metrics' path (default /metrics)\n"
         "  --web.config.file=FILE          TLS and basic authentication (the exporters' web\n"
         "                                  configuration format); off unless given\n"
         "  --group-by=MODE                 name-user-unit (default), name, or process (one series each)\n"
         "  --max-process-series=N          with --group-by=process, the most processes published\n"
         "                                  (default 10000; pelio_exporter_processes_left_out says when hit)\n"
         "  --group-retention=SECONDS       how long a group whose processes ended is still published\n"
         "                                  (default 300)\n"
         "  --socket=PATH                   the helper's socket (default " + defaultSocketPath() + ")\n"
         "  --helper.timeout=SECONDS        how long a snapshot may take (default 10)\n"
         "  --help                          this text\n"
         "  --version                       the exporter's version\n"
         "\n"
         "Exit status: 0 after --help or --version, 1 when it cannot start, 2 for a bad command line.\n";
}

}  // namespace pelio
