// What each path and method is answered with.
#include <gtest/gtest.h>

#include <string>

#include "pelio-exporter/MetricsEndpoint.h"

namespace pelio {
namespace {

class MetricsEndpointTest : public ::testing::Test {
 protected:
  MetricsEndpointTest()
      : collector_(
            [this]() -> Result<std::vector<ProcessRow>> {
              ++snapshots_;
              ProcessRow row;
              row.pid = 3;
              row.name = "web";
              return std::vector<ProcessRow>{row};
            },
            ProcessGroups(Grouping::name, 10, 300),
            UnitCache([](std::int32_t) -> Result<std::string> { return std::string(); }, 60), [] { return 0.0; },
            ExporterFigures{}) {}

  HttpRequest get(std::string_view path, std::string_view accept = "") {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.accept = accept;
    return request;
  }

  int snapshots_ = 0;
  MetricsCollector collector_;
};

TEST_F(MetricsEndpointTest, TheMetricsPathGivesThePageInTheFormatAskedFor) {
  MetricsEndpoint endpoint(collector_, "/metrics");
  HttpResponse text = endpoint.serve(get("/metrics"));
  EXPECT_EQ(text.status, 200u);
  EXPECT_EQ(text.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(text.body.find("pelio_group_processes{name=\"web\"} 1\n"), std::string::npos) << text.body;
  HttpResponse open = endpoint.serve(get("/metrics", "application/openmetrics-text; version=1.0.0"));
  EXPECT_EQ(open.contentType, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(open.body.ends_with("# EOF\n"));
}

TEST_F(MetricsEndpointTest, OtherPathsAndMethodsTakeNoSnapshot) {
  MetricsEndpoint endpoint(collector_, "/metrics");
  EXPECT_EQ(endpoint.serve(get("/")).status, 200u);
  EXPECT_EQ(endpoint.serve(get("/metrics/")).status, 404u);
  EXPECT_EQ(endpoint.serve(get("/other")).status, 404u);
  HttpRequest post = get("/metrics");
  post.method = "POST";
  EXPECT_EQ(endpoint.serve(post).status, 405u);
  EXPECT_EQ(snapshots_, 0);
}

TEST_F(MetricsEndpointTest, WithUsersConfiguredOnlyAcceptedCredentialsAreServed) {
  MetricsEndpoint endpoint(collector_, "/metrics",
                           [](const std::string& user, const std::string& password) {
                             return user == "prometheus" && password == "right";
                           });
  HttpRequest request = get("/metrics");
  HttpResponse none = endpoint.serve(request);
  EXPECT_EQ(none.status, 401u);
  EXPECT_TRUE(none.askForCredentials);
  request.user = "prometheus";
  request.password = "wrong";
  EXPECT_EQ(endpoint.serve(request).status, 401u);
  // The index too: nothing is answered without credentials.
  EXPECT_EQ(endpoint.serve(get("/")).status, 401u);
  EXPECT_EQ(snapshots_, 0);
  request.password = "right";
  EXPECT_EQ(endpoint.serve(request).status, 200u);
  EXPECT_EQ(snapshots_, 1);
}

}  // namespace
}  // namespace pelio
