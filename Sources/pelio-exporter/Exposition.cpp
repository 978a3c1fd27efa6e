// Writes metric families in the Prometheus text format 0.0.4 and OpenMetrics 1.0.0.
#include "pelio-exporter/Exposition.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace pelio {
namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One media range of an Accept header: its type, its version parameter and its quality.
struct MediaRange {
  std::string_view type;
  std::optional<std::string_view> version;
  double quality = 1;
};

MediaRange parseRange(std::string_view text) {
  MediaRange range;
  std::size_t semicolon = text.find(';');
  range.type = trim(text.substr(0, semicolon));
  while (semicolon != std::string_view::npos) {
    text = text.substr(semicolon + 1);
    semicolon = text.find(';');
    const std::string_view parameter = trim(text.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trim(parameter.substr(0, equals));
    std::string_view value = trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (equalsIgnoringCase(name, "q")) {
      double quality = 1;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), quality);
      if (error == std::errc() && end == value.data() + value.size() && quality >= 0 && quality <= 1) {
        range.quality = quality;
      }
    } else if (equalsIgnoringCase(name, "version")) {
      range.version = value;
    }
  }
  return range;
}

void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
  }
}

void appendNumber(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

// A label value between its quotes: backslash, double quote and line feed are escaped, as both
// formats require.
void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void appendLabel(std::string& out, std::string_view name, std::string_view value, bool& first) {
  if (!first) out += ',';
  first = false;
  out += name;
  out += "=\"";
  appendLabelValue(out, value);
  out += '"';
}

enum class Kind : std::uint8_t { counter, gauge };

class PageWriter {
 public:
  explicit PageWriter(ExpositionFormat format) : format_(format) {}

  // The # HELP and # TYPE lines; `name` is the sample's name (a counter's with _total).
  void family(std::string_view name, Kind kind, std::string_view help) {
    std::string_view familyName = name;
    std::string_view type = kind == Kind::counter ? "counter" : "gauge";
    if (format_ == ExpositionFormat::openMetrics) {
      // OpenMetrics names the family without the suffix its samples carry.
      if (kind == Kind::counter && familyName.ends_with("_total")) familyName.remove_suffix(6);
    }
    out_ += "# HELP ";
    out_ += familyName;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += familyName;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // One sample; `labels` is the text between the braces, empty for none.
  template <typename Number>
  void sample(std::string_view name, std::string_view labels, Number value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    appendNumber(out_, value);
    out_ += '\n';
  }

  std::string& out() { return out_; }

  std::string finish() {
    if (format_ == ExpositionFormat::openMetrics) out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  ExpositionFormat format_;
  std::string out_;
};

std::string groupLabels(const GroupKey& key, Grouping grouping) {
  std::string labels;
  bool first = true;
  if (grouping == Grouping::process) {
    char pid[16];
    const auto result = std::to_chars(pid, pid + sizeof(pid), key.pid);
    appendLabel(labels, "pid", std::string_view(pid, static_cast<std::size_t>(result.ptr - pid)), first);
  }
  appendLabel(labels, "name", key.name, first);
  if (grouping != Grouping::name) {
    appendLabel(labels, "user", key.user, first);
    appendLabel(labels, "unit", key.unit, first);
  }
  return labels;
}

std::string_view groupingName(Grouping grouping) {
  switch (grouping) {
    case Grouping::nameUserUnit: return "name-user-unit";
    case Grouping::name: return "name";
    case Grouping::process: return "process";
  }
  return "name-user-unit";
}

void writeGroups(PageWriter& page, const GroupTable& table, Grouping grouping) {
  std::vector<std::string> labels;
  labels.reserve(table.groups.size());
  for (const GroupFigures& group : table.groups) labels.push_back(groupLabels(group.key, grouping));

  // Each family walks the groups once; the label text of a group is made once for all of them.
  // Usage figures only where the helper gave them for a member: a withheld figure is no zero.
  auto each = [&](std::string_view name, Kind kind, std::string_view help, auto value, bool always = false) {
    page.family(name, kind, help);
    for (std::size_t i = 0; i < table.groups.size(); ++i) {
      if (!always && !usageKnown(table.groups[i])) continue;
      page.sample(name, labels[i], value(table.groups[i]));
    }
  };
  each("pelio_group_cpu_seconds_total", Kind::counter,
       "CPU time used by the group's processes, user and system, including members that have ended.",
       [](const GroupFigures& g) { return g.cpuSecondsTotal; });
  each(
      "pelio_group_processes", Kind::gauge, "Processes in the group.",
      [](const GroupFigures& g) { return g.processes; }, true);

  page.family("pelio_group_processes_by_state", Kind::gauge, "Processes in the group by state.");
  std::string stateLabels;
  for (std::size_t i = 0; i < table.groups.size(); ++i) {
    if (!usageKnown(table.groups[i])) continue;
    for (std::size_t s = 0; s < kProcessStateNames.size(); ++s) {
      stateLabels = labels[i];
      bool first = stateLabels.empty();
      appendLabel(stateLabels, "state", kProcessStateNames[s], first);
      page.sample("pelio_group_processes_by_state", stateLabels, table.groups[i].byState[s]);
    }
  }

  each("pelio_group_memory_bytes", Kind::gauge,
       "Private memory of the group's processes: anonymous resident plus swapped bytes.",
       [](const GroupFigures& g) { return g.memoryBytes; });
  each("pelio_group_threads", Kind::gauge, "Threads of the group's processes.",
       [](const GroupFigures& g) { return g.threads; });
  each("pelio_group_wakeups_per_second", Kind::gauge,
       "Voluntary context switches of the group's processes per second, over the helper's last interval.",
       [](const GroupFigures& g) { return g.wakeupsPerSecond; });

  // Disk rates only where the helper gave them for at least one member: a withheld figure is no zero.
  auto disk = [&](std::string_view name, std::string_view help, auto value) {
    page.family(name, Kind::gauge, help);
    for (std::size_t i = 0; i < table.groups.size(); ++i) {
      const GroupFigures& group = table.groups[i];
      if (group.diskReported == 0) continue;
      page.sample(name, labels[i], value(group));
    }
  };
  disk("pelio_group_disk_read_bytes_per_second",
       "Bytes the group's processes read from storage per second, over the helper's last interval; members whose "
       "figures are withheld are not counted.",
       [](const GroupFigures& g) { return g.diskReadBytesPerSecond; });
  disk("pelio_group_disk_write_bytes_per_second",
       "Bytes the group's processes wrote to storage per second, over the helper's last interval; members whose "
       "figures are withheld are not counted.",
       [](const GroupFigures& g) { return g.diskWriteBytesPerSecond; });
  page.family("pelio_group_withheld_processes", Kind::gauge,
              "Processes of the group the helper lists only, withholding all their figures from this exporter's user.");
  for (std::size_t i = 0; i < table.groups.size(); ++i) {
    if (table.groups[i].usageWithheld == 0) continue;
    page.sample("pelio_group_withheld_processes", labels[i], table.groups[i].usageWithheld);
  }
  page.family("pelio_group_disk_withheld_processes", Kind::gauge,
              "Processes of the group whose disk figures the helper withholds from this exporter's user.");
  for (std::size_t i = 0; i < table.groups.size(); ++i) {
    if (table.groups[i].diskWithheld == 0) continue;
    page.sample("pelio_group_disk_withheld_processes", labels[i], table.groups[i].diskWithheld);
  }
}

}  // namespace

ExpositionFormat negotiateFormat(std::string_view accept) {
  double openMetrics = 0;
  double text = 0;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const MediaRange range = parseRange(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    if (equalsIgnoringCase(range.type, "application/openmetrics-text")) {
      if (!range.version || *range.version == "1.0.0") openMetrics = std::max(openMetrics, range.quality);
    } else if (equalsIgnoringCase(range.type, "text/plain")) {
      if (!range.version || *range.version == "0.0.4") text = std::max(text, range.quality);
    } else if (equalsIgnoringCase(range.type, "text/*") || range.type == "*/*") {
      text = std::max(text, range.quality);
    }
  }
  return openMetrics > 0 && openMetrics >= text ? ExpositionFormat::openMetrics : ExpositionFormat::prometheusText;
}

std::string_view contentType(ExpositionFormat format) {
  return format == ExpositionFormat::openMetrics ? kOpenMetricsType : kTextType;
}

std::string writeExposition(const GroupTable* groups, const ExporterFigures& self, ExpositionFormat format) {
  PageWriter page(format);
  if (groups != nullptr) {
    // About 100 bytes a sample, ten samples a group: one allocation for most pages.
    page.out().reserve(groups->groups.size() * 1200 + 4096);
    writeGroups(page, *groups, self.grouping);
  }

  std::string info;
  bool first = true;
  appendLabel(info, "version", self.version, first);
  appendLabel(info, "grouping", groupingName(self.grouping), first);
  // A gauge of 1 in both formats, as exporters write their build information: OpenMetrics' info
  // type is unknown to the text format's readers (promtool among them).
  page.family("pelio_exporter_build_info", Kind::gauge, "The exporter's version and grouping; always 1.");
  page.sample("pelio_exporter_build_info", info, std::uint64_t{1});
  page.family("pelio_exporter_helper_up", Kind::gauge, "1 when this page's snapshot came from the helper, else 0.");
  page.sample("pelio_exporter_helper_up", "", std::uint64_t{self.helperUp ? 1u : 0u});
  page.family("pelio_exporter_scrape_duration_seconds", Kind::gauge,
              "Seconds the snapshot behind this page took: asking the helper, reading it and grouping.");
  page.sample("pelio_exporter_scrape_duration_seconds", "", self.scrapeDurationSeconds);
  page.family("pelio_exporter_helper_errors_total", Kind::counter,
              "Snapshots the helper could not be reached for, refused or failed.");
  page.sample("pelio_exporter_helper_errors_total", "", self.helperErrorsTotal);
  page.family("pelio_exporter_snapshots_total", Kind::counter, "Snapshots taken from the helper.");
  page.sample("pelio_exporter_snapshots_total", "", self.snapshotsTotal);
  page.family("pelio_exporter_helper_connections_total", Kind::counter,
              "Connections made to the helper; one is kept across scrapes and made again when it breaks.");
  page.sample("pelio_exporter_helper_connections_total", "", self.helperConnectionsTotal);
  page.family("pelio_exporter_scrapes_total", Kind::counter, "Metrics pages served, by format.");
  page.sample("pelio_exporter_scrapes_total", "format=\"text\"", self.textScrapesTotal);
  page.sample("pelio_exporter_scrapes_total", "format=\"openmetrics\"", self.openMetricsScrapesTotal);
  if (self.grouping == Grouping::process) {
    page.family("pelio_exporter_process_series_limit", Kind::gauge, "The most processes published, one series each.");
    page.sample("pelio_exporter_process_series_limit", "", self.maxProcessSeries);
    page.family("pelio_exporter_processes_left_out", Kind::gauge,
                "Processes of the last snapshot left out because the series limit was reached.");
    page.sample("pelio_exporter_processes_left_out", "", self.processesLeftOut);
  }
  return page.finish();
}

}  // namespace pelio
