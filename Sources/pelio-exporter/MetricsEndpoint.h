// What the exporter answers on each path: the metrics page, a short index, or an HTTP error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "pelio-exporter/HttpServer.h"
#include "pelio-exporter/MetricsCollector.h"

namespace pelio {

// True when the basic credentials are accepted.
using CheckCredentials = std::function<bool(const std::string& user, const std::string& password)>;

class MetricsEndpoint {
 public:
  // Without `check`, every request is answered; with it, only those with accepted credentials.
  MetricsEndpoint(MetricsCollector& collector, std::string metricsPath, CheckCredentials check = {});

  // GET or HEAD of the metrics path: one page in the format the Accept header asks for; of "/":
  // an index naming the metrics path; else 404. Other methods get 405, missing or refused
  // credentials 401.
  HttpResponse serve(const HttpRequest& request);

 private:
  MetricsCollector& collector_;
  std::string metricsPath_;
  CheckCredentials check_;
  std::atomic<std::uint64_t> textScrapes_{0};
  std::atomic<std::uint64_t> openMetricsScrapes_{0};
};

}  // namespace pelio
