// The exporter's metrics written in the Prometheus text format or OpenMetrics, chosen by the scrape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelio-exporter/ProcessGroups.h"

namespace pelio {

enum class ExpositionFormat : std::uint8_t {
  // text/plain; version=0.0.4
  prometheusText = 0,
  // application/openmetrics-text; version=1.0.0
  openMetrics = 1,
};

// The format a scrape's Accept header asks for: OpenMetrics 1.0 when it accepts it (with no
// version or 1.0.0) at least as much as the text format, else the text format, which is also the
// answer to no header, an empty one or one that cannot be read. Quality values follow RFC 9110
// (q=0 refuses a type; a malformed q counts as 1).
ExpositionFormat negotiateFormat(std::string_view accept);

// The Content-Type of a reply in the format.
std::string_view contentType(ExpositionFormat format);

// What the exporter says about itself on every page.
struct ExporterFigures {
  std::string version;
  Grouping grouping = Grouping::nameUserUnit;
  // Whether the snapshot behind the page came from the helper; without one the page holds only
  // these figures.
  bool helperUp = false;
  // How long the snapshot behind the page took, asking the helper and grouping included.
  double scrapeDurationSeconds = 0;
  std::uint64_t helperErrorsTotal = 0;
  std::uint64_t snapshotsTotal = 0;
  // Connections made to the helper: one while it keeps serving, one more after each restart.
  std::uint64_t helperConnectionsTotal = 0;
  // Pages served in each format, this one included, by ExpositionFormat.
  std::uint64_t textScrapesTotal = 0;
  std::uint64_t openMetricsScrapesTotal = 0;
  // Per process only: the cap on series and how many processes it left out of the page.
  std::uint64_t maxProcessSeries = 0;
  std::uint64_t processesLeftOut = 0;
};

// The whole page: the groups' families (none when `groups` is null) and the exporter's own. An
// OpenMetrics page ends with "# EOF".
std::string writeExposition(const GroupTable* groups, const ExporterFigures& self, ExpositionFormat format);

}  // namespace pelio
