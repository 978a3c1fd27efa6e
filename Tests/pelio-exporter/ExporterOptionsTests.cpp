// The exporter's flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelio-exporter/ExporterOptions.h"

namespace pelio {
namespace {

TEST(ExporterOptions, DefaultsListenOnBothLoopbackAddresses) {
  Result<ExporterOptions> options = parseExporterOptions({});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->listen, (std::vector<ListenAddress>{{"127.0.0.1", kExporterDefaultPort}, {"::1", kExporterDefaultPort}}));
  EXPECT_NE(kExporterDefaultPort, 9256) << "process-exporter's port";
  EXPECT_EQ(options->grouping, Grouping::nameUserUnit);
  EXPECT_EQ(options->metricsPath, "/metrics");
}

TEST(ExporterOptions, TakesValuesAfterEqualsOrAsTheNextArgument) {
  Result<ExporterOptions> options = parseExporterOptions(
      {"--web.listen-address=[::1]:9000", "--web.listen-address", "10.0.0.1:9001", "--group-by", "process",
       "--max-process-series=50", "--helper.timeout=2.5s", "--socket=/tmp/s", "--web.telemetry-path=/m"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_EQ(options->listen, (std::vector<ListenAddress>{{"::1", 9000}, {"10.0.0.1", 9001}}));
  EXPECT_EQ(options->grouping, Grouping::process);
  EXPECT_EQ(options->maxProcessSeries, 50u);
  EXPECT_EQ(options->helperTimeout.count(), 2500);
  EXPECT_EQ(options->helperSocket, "/tmp/s");
  EXPECT_EQ(options->metricsPath, "/m");
}

TEST(ExporterOptions, RefusesBadFlagsByName) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case cases[] = {
      {{"--nonsense"}, "unknown flag --nonsense"},
      {{"-x"}, "unexpected argument -x"},
      {{"extra"}, "unexpected argument extra"},
      {{"--group-by"}, "--group-by needs a value"},
      {{"--group-by=user"}, "--group-by user: expected name-user-unit, name or process"},
      {{"--max-process-series=0"}, "--max-process-series 0: expected a number from 1 to 10000000"},
      {{"--max-process-series=-1"}, "--max-process-series -1: expected a number from 1 to 10000000"},
      {{"--helper.timeout=forever"}, "--helper.timeout forever: expected seconds from 0.1 to 600"},
      {{"--helper.timeout=nan"}, "--helper.timeout nan: expected seconds from 0.1 to 600"},
      {{"--web.listen-address=9956"}, "--web.listen-address 9956: expected HOST:PORT"},
      {{"--web.listen-address=127.0.0.1:0"}, "--web.listen-address 127.0.0.1:0: the port must be a number from 1 to 65535"},
      {{"--web.listen-address=127.0.0.1:70000"}, "--web.listen-address 127.0.0.1:70000: the port must be a number from 1 to 65535"},
      {{"--web.listen-address=::1:9956"}, "--web.listen-address ::1:9956: an IPv6 address goes in brackets, [::1]:PORT"},
      {{"--web.listen-address=example.com:9956"}, "--web.listen-address example.com:9956: the host must be a numeric address or localhost"},
      {{"--web.telemetry-path=metrics"}, "--web.telemetry-path metrics: expected a path such as /metrics (letters, digits, /-_.~)"},
      {{"--web.telemetry-path=/<script>"}, "--web.telemetry-path /<script>: expected a path such as /metrics (letters, digits, /-_.~)"},
      {{"--web.config.file="}, "--web.config.file needs a file"},
  };
  for (const Case& c : cases) {
    Result<ExporterOptions> options = parseExporterOptions(c.arguments);
    ASSERT_FALSE(options.ok()) << c.message;
    EXPECT_EQ(options.error().message, c.message);
  }
}

TEST(ExporterOptions, ListenAddressForms) {
  EXPECT_EQ(*parseListenAddress(":9100"), (std::vector<ListenAddress>{{"127.0.0.1", 9100}, {"::1", 9100}}));
  EXPECT_EQ(*parseListenAddress("localhost:9100"), (std::vector<ListenAddress>{{"127.0.0.1", 9100}, {"::1", 9100}}));
  EXPECT_EQ(*parseListenAddress("0.0.0.0:1"), (std::vector<ListenAddress>{{"0.0.0.0", 1}}));
  EXPECT_EQ(*parseListenAddress("[::]:65535"), (std::vector<ListenAddress>{{"::", 65535}}));
  EXPECT_FALSE(parseListenAddress("[::1:9100").ok());
}

TEST(ExporterOptions, UsageNamesEveryFlag) {
  const std::string usage = exporterUsage();
  for (const char* flag : {"--web.listen-address", "--web.telemetry-path", "--web.config.file", "--group-by",
                           "--max-process-series", "--group-retention", "--socket", "--helper.timeout", "--help",
                           "--version"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace pelio
