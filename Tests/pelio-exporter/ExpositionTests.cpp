// The metrics page in both formats, and the choice between them.
#include <gtest/gtest.h>

#include <string>

#include "pelio-exporter/Exposition.h"

namespace pelio {
namespace {

TEST(Exposition, NegotiatesTheFormatFromAccept) {
  struct Case {
    const char* accept;
    ExpositionFormat format;
    const char* why;
  };
  const Case cases[] = {
      {"", ExpositionFormat::prometheusText, "no header"},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::openMetrics, "what Prometheus sends"},
      {"text/plain;version=0.0.4;q=1,application/openmetrics-text;q=0.5", ExpositionFormat::prometheusText,
       "text preferred"},
      {"application/openmetrics-text; version=0.0.1", ExpositionFormat::prometheusText, "only a version not served"},
      {"application/openmetrics-text;q=0", ExpositionFormat::prometheusText, "q=0 refuses"},
      {"APPLICATION/OpenMetrics-Text", ExpositionFormat::openMetrics, "types are case-insensitive"},
      {"application/openmetrics-text; version=\"1.0.0\"; q=0.9, */*;q=0.8", ExpositionFormat::openMetrics,
       "quoted version"},
      {"application/openmetrics-text;q=nonsense", ExpositionFormat::openMetrics, "a malformed q counts as 1"},
      {"*/*", ExpositionFormat::prometheusText, "anything"},
      {",,;;=,", ExpositionFormat::prometheusText, "garbage"},
  };
  for (const Case& c : cases) EXPECT_EQ(negotiateFormat(c.accept), c.format) << c.why;
}

GroupTable oneGroup() {
  GroupTable table;
  GroupFigures& group = table.groups.emplace_back();
  group.key = {"we\"b\\x\ny", "alice", "web.service", 0};
  group.cpuSecondsTotal = 1.5;
  group.processes = 2;
  group.byState = {1, 1, 0, 0};
  group.memoryBytes = 4096;
  group.threads = 3;
  group.wakeupsPerSecond = 0.25;
  group.usageReported = 2;
  group.diskReported = 1;
  group.diskReadBytesPerSecond = 10;
  group.diskWriteBytesPerSecond = 20;
  return table;
}

TEST(Exposition, TextFormatNamesCountersWithTotalAndEscapesLabels) {
  GroupTable table = oneGroup();
  ExporterFigures self;
  self.version = "1";
  self.helperUp = true;
  const std::string page = writeExposition(&table, self, ExpositionFormat::prometheusText);
  EXPECT_NE(page.find("# TYPE pelio_group_cpu_seconds_total counter\n"), std::string::npos) << page;
  EXPECT_NE(page.find("pelio_group_cpu_seconds_total{name=\"we\\\"b\\\\x\\ny\",user=\"alice\",unit=\"web.service\"} 1.5\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("state=\"running\"} 1\n"), std::string::npos);
  EXPECT_NE(page.find("pelio_exporter_helper_up 1\n"), std::string::npos);
  EXPECT_EQ(page.find("# EOF"), std::string::npos);
  EXPECT_EQ(page.back(), '\n');
}

TEST(Exposition, OpenMetricsNamesCounterFamiliesWithoutTotalAndEndsWithEof) {
  GroupTable table = oneGroup();
  ExporterFigures self;
  const std::string page = writeExposition(&table, self, ExpositionFormat::openMetrics);
  EXPECT_NE(page.find("# TYPE pelio_group_cpu_seconds counter\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\npelio_group_cpu_seconds_total{"), std::string::npos);
  EXPECT_TRUE(page.ends_with("\n# EOF\n")) << page;
}

TEST(Exposition, AGroupWithEveryDiskFigureWithheldHasNoDiskSeries) {
  GroupTable table = oneGroup();
  table.groups[0].diskReported = 0;
  table.groups[0].diskWithheld = 2;
  const std::string page = writeExposition(&table, ExporterFigures{}, ExpositionFormat::prometheusText);
  EXPECT_EQ(page.find("pelio_group_disk_read_bytes_per_second{"), std::string::npos) << page;
  EXPECT_NE(page.find("pelio_group_disk_withheld_processes{name="), std::string::npos);
}

TEST(Exposition, AGroupOfListedOnlyProcessesHasItsCountButNoUsageSeries) {
  GroupTable table = oneGroup();
  GroupFigures& group = table.groups[0];
  group = GroupFigures{group.key};
  group.processes = 2;
  group.usageWithheld = 2;
  group.diskWithheld = 2;
  const std::string page = writeExposition(&table, ExporterFigures{}, ExpositionFormat::prometheusText);
  EXPECT_NE(page.find("pelio_group_processes{name="), std::string::npos) << page;
  EXPECT_NE(page.find("pelio_group_withheld_processes{name="), std::string::npos);
  for (const char* family : {"pelio_group_cpu_seconds_total{", "pelio_group_memory_bytes{", "pelio_group_threads{",
                             "pelio_group_wakeups_per_second{", "pelio_group_processes_by_state{"}) {
    EXPECT_EQ(page.find(family), std::string::npos) << family;
  }
}

TEST(Exposition, WithoutASnapshotThePageHoldsTheExportersOwnFigures) {
  ExporterFigures self;
  self.helperUp = false;
  self.helperErrorsTotal = 3;
  const std::string page = writeExposition(nullptr, self, ExpositionFormat::prometheusText);
  EXPECT_EQ(page.find("pelio_group_"), std::string::npos);
  EXPECT_NE(page.find("pelio_exporter_helper_up 0\n"), std::string::npos);
  EXPECT_NE(page.find("pelio_exporter_helper_errors_total 3\n"), std::string::npos);
}

TEST(Exposition, PerProcessPagesCarryThePidAndTheCap) {
  GroupTable table = oneGroup();
  table.groups[0].key.pid = 42;
  ExporterFigures self;
  self.grouping = Grouping::process;
  self.maxProcessSeries = 5;
  self.processesLeftOut = 7;
  const std::string page = writeExposition(&table, self, ExpositionFormat::prometheusText);
  EXPECT_NE(page.find("pelio_group_processes{pid=\"42\",name="), std::string::npos) << page;
  EXPECT_NE(page.find("pelio_exporter_processes_left_out 7\n"), std::string::npos);
  EXPECT_NE(page.find("pelio_exporter_process_series_limit 5\n"), std::string::npos);
}

}  // namespace
}  // namespace pelio
