// Answers the exporter's HTTP requests.
#include "pelio-exporter/MetricsEndpoint.h"

namespace pelio {

MetricsEndpoint::MetricsEndpoint(MetricsCollector& collector, std::string metricsPath, CheckCredentials check)
    : collector_(collector), metricsPath_(std::move(metricsPath)), check_(std::move(check)) {}

HttpResponse MetricsEndpoint::serve(const HttpRequest& request) {
  HttpResponse response;
  if (check_ && !(request.user && request.password && check_(*request.user, *request.password))) {
    response.status = 401;
    response.askForCredentials = true;
    response.body = "401 unauthorized\n";
    return response;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.body = "405 only GET and HEAD\n";
    return response;
  }
  if (request.path == metricsPath_) {
    const ExpositionFormat format = negotiateFormat(request.accept);
    MetricsPage page = collector_.collect();
    std::atomic<std::uint64_t>& served = format == ExpositionFormat::openMetrics ? openMetricsScrapes_ : textScrapes_;
    served.fetch_add(1, std::memory_order_relaxed);
    page.self.textScrapesTotal = textScrapes_.load(std::memory_order_relaxed);
    page.self.openMetricsScrapesTotal = openMetricsScrapes_.load(std::memory_order_relaxed);
    response.contentType = std::string(contentType(format));
    response.body = writeExposition(page.groups.get(), page.self, format);
    return response;
  }
  if (request.path == "/") {
    response.contentType = "text/html; charset=utf-8";
    response.body = "<html><head><title>pelio-exporter</title></head><body><h1>pelio-exporter</h1>"
                    "<p><a href=\"" + metricsPath_ + "\">Metrics</a></p></body></html>\n";
    return response;
  }
  response.status = 404;
  response.body = "404 not found; the metrics are at " + metricsPath_ + "\n";
  return response;
}

}  // namespace pelio
