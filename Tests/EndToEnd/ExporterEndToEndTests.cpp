// pelio-exporter, the signed build output, against the real helper, scraped by the real Prometheus.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <simdjson.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd/ExporterHarness.h"
#include "EndToEnd/HelperHarness.h"
#include "PelioBuildConfig.h"
#include "PelioShared/ProcessRow.h"
#include "Support/ChildProcess.h"
#include "Support/HttpClient.h"
#include "Support/TempDir.h"
#include "Support/ToolRun.h"

namespace pelio {
namespace {

using testing::Child;
using testing::ExporterProcess;
using testing::HelperHarness;
using testing::httpGet;
using testing::PrometheusServer;
using testing::TempDir;

constexpr const char* kOpenMetricsAccept =
    "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n";

// Waits until check() holds; false when it still does not at the guard, which only keeps a broken
// build from hanging the suite.
bool eventually(const std::function<bool()>& check, std::chrono::seconds guard = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// A copy of one of the tests' programs under a name of this test's own, so that its group holds
// only the processes this test starts, whatever else runs beside it.
std::string copyProgram(const TempDir& dir, const char* program, const std::string& name) {
  const std::string copy = dir.file(name);
  std::filesystem::copy_file(testing::programPath(program), copy);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The value of the first sample of an instant query (at a given wall time, else now), or none
// when the query gives no sample.
std::optional<double> query(std::uint16_t prometheus, const std::string& expression, std::optional<double> at = {}) {
  std::string path = "/api/v1/query?query=" + testing::urlEncode(expression);
  if (at) path += "&time=" + std::to_string(*at);
  const testing::HttpReply reply = httpGet(prometheus, path);
  if (reply.status != 200) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(reply.body).get(document) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array result;
  if (document["data"]["result"].get_array().get(result) != simdjson::SUCCESS || result.size() == 0) return std::nullopt;
  std::string_view value;
  if ((*result.begin())["value"].at(1).get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  return std::stod(std::string(value));
}

// The CPU seconds of a process from its stat file (utime + stime, in clock ticks).
double cpuSecondsOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of a processor a process had between two wall times, from (wall, CPU) readings.
double cpuShareOver(const std::vector<std::pair<double, double>>& readings, double from, double to) {
  auto cpuAt = [&](double when) {
    for (std::size_t i = 1; i < readings.size(); ++i) {
      if (readings[i].first >= when) {
        const auto& [t0, c0] = readings[i - 1];
        const auto& [t1, c1] = readings[i];
        return t1 > t0 ? c0 + (c1 - c0) * (when - t0) / (t1 - t0) : c1;
      }
    }
    return readings.back().second;
  };
  return (cpuAt(to) - cpuAt(from)) / (to - from);
}

class ExporterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper_.started()) << helper_.error();
    ASSERT_EQ(::access(testing::exporterPath().c_str(), X_OK), 0) << "no exporter at " << testing::exporterPath();
  }

  // Starts the exporter on the helper and waits for its first page with a snapshot.
  std::unique_ptr<ExporterProcess> startExporter(std::vector<std::string> flags = {}) {
    flags.push_back("--socket=" + helper_.socketPath());
    auto exporter = std::make_unique<ExporterProcess>(std::move(flags));
    EXPECT_TRUE(exporter->started()) << exporter->error();
    const bool up = eventually([&] {
      return httpGet(exporter->port(), "/metrics").body.find("pelio_exporter_helper_up 1\n") != std::string::npos ||
             !exporter->running();
    });
    EXPECT_TRUE(up && exporter->running()) << exporter->output() << helper_.output();
    return exporter;
  }

  HelperHarness helper_;
  TempDir dir_{"exporter-e2e"};
};

TEST_F(ExporterEndToEnd, PrometheusSeesTheBusyChildsRateItsCountAndMemoryAndACounterThatDoesNotFall) {
  if (!PrometheusServer::installed()) GTEST_SKIP() << "no /usr/bin/prometheus (scripts/setup installs it)";
  const std::string tag = std::to_string(::getpid());
  const std::string busyName = "busy-" + tag;
  const std::string writerName = "writer-" + tag;
  const std::string busyPath = copyProgram(dir_, "proc-busy", busyName);
  const std::string writerPath = copyProgram(dir_, "proc-writer", writerName);

  auto exporter = startExporter();
  ASSERT_TRUE(exporter->running());
  PrometheusServer prometheus(exporter->port());
  ASSERT_NE(prometheus.port(), 0) << prometheus.error();
  const std::uint16_t api = prometheus.port();
  ASSERT_TRUE(eventually([&] { return query(api, "up{job=\"pelio\"}") == 1.0; })) << prometheus.output();
  // Prometheus asks for OpenMetrics first, and its strict parser takes the exporter's pages.
  ASSERT_TRUE(eventually([&] {
    return query(api, "pelio_exporter_scrapes_total{format=\"openmetrics\"}").value_or(0) >= 2;
  })) << prometheus.output();

  auto busy = Child::run(busyPath, {});
  ASSERT_NE(busy, nullptr);
  auto writer = Child::run(writerPath, {dir_.path()});
  ASSERT_NE(writer, nullptr);
  const std::string busyGroup = "{name=\"" + busyName + "\"}";
  const std::string cpu = "pelio_group_cpu_seconds_total" + busyGroup;

  // Seven scrapes of the busy child fill the rate's five-second window. Meanwhile the child's own
  // CPU time is read now and then: on a machine too busy to give it a whole processor, the rate
  // must match what it got instead.
  std::vector<std::pair<double, double>> childCpu;  // (wall seconds, CPU seconds)
  ASSERT_TRUE(eventually([&] {
    childCpu.emplace_back(wallSeconds(), cpuSecondsOf(busy->pid));
    return query(api, "count_over_time(" + cpu + "[7s])").value_or(0) >= 7;
  })) << prometheus.output();
  const double at = wallSeconds();
  childCpu.emplace_back(at, cpuSecondsOf(busy->pid));
  const std::optional<double> rate = query(api, "rate(" + cpu + "[5s])", at);
  ASSERT_TRUE(rate.has_value());
  const double share = cpuShareOver(childCpu, at - 5, at);
  // With a processor to spare the child's share is 1.0, and this is the 1.0 +- 0.15 the exporter
  // must show; a machine too busy for that still lets the check see the rate follow the child.
  EXPECT_NEAR(*rate, share, 0.15) << "the busy child had " << share << " of a processor";
  if (share >= 0.95) {
    EXPECT_NEAR(*rate, 1.0, 0.15);
  }

  EXPECT_EQ(query(api, "pelio_group_processes" + busyGroup), 1.0);
  EXPECT_EQ(query(api, "pelio_group_processes_by_state{name=\"" + busyName + "\",state=\"running\"}"), 1.0);
  // The memory Prometheus holds is the snapshot's: the child's private memory, which it does not change.
  testing::ToolRun snapshot =
      testing::runTool({std::string(PELIO_BUILD_DIR) + "/Sources/pelioctl", "--socket", helper_.socketPath(), "snapshot"},
                       dir_.file("snapshot.json"), dir_.file("snapshot.err"));
  ASSERT_EQ(snapshot.status, 0) << testing::readWhole(dir_.file("snapshot.err"));
  Result<std::vector<ProcessRow>> rows = JSONDecoder().decodeSnapshot(testing::readWhole(dir_.file("snapshot.json")));
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  double memory = 0;
  int members = 0;
  for (const ProcessRow& row : *rows) {
    if (row.name != busyName) continue;
    memory += static_cast<double>(row.memory);
    ++members;
  }
  ASSERT_EQ(members, 1);
  const std::optional<double> published = query(api, "pelio_group_memory_bytes" + busyGroup);
  ASSERT_TRUE(published.has_value());
  EXPECT_GT(*published, 0);
  EXPECT_NEAR(*published, memory, 256 * 1024);

  // The writer's 8 MiB show as a write rate of its group.
  ASSERT_TRUE(writer->send('w'));
  ASSERT_EQ(writer->readLine(), std::optional<std::string>("done"));
  EXPECT_TRUE(eventually([&] {
    return query(api, "max_over_time(pelio_group_disk_write_bytes_per_second{name=\"" + writerName + "\"}[1m])")
               .value_or(0) >= 1024 * 1024;
  })) << "no write rate for the writer";

  // A second member joins the group, uses a few seconds and ends: the counter keeps its share.
  auto second = Child::run(busyPath, {});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(eventually([&] { return query(api, "pelio_group_processes" + busyGroup) == 2.0; }));
  // Enough CPU time that losing it would show as a fall, whatever the other member adds meanwhile.
  ASSERT_TRUE(eventually([&] { return cpuSecondsOf(second->pid) >= 3; }, std::chrono::seconds(120)));
  ASSERT_TRUE(eventually([&] { return query(api, "pelio_group_processes" + busyGroup) == 2.0; }));
  const std::optional<double> before = query(api, cpu);
  ASSERT_TRUE(before.has_value());
  second->end();
  ASSERT_TRUE(eventually([&] { return query(api, "pelio_group_processes" + busyGroup) == 1.0; }));
  // Three more scrapes after the exit was seen.
  const double seen = wallSeconds();
  ASSERT_TRUE(eventually([&] { return query(api, "timestamp(" + cpu + ")").value_or(0) > seen + 3; }));
  const std::optional<double> after = query(api, cpu);
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before);
  EXPECT_EQ(query(api, "resets(" + cpu + "[5m])"), 0.0) << "the counter fell";
  EXPECT_TRUE(exporter->running());
  EXPECT_TRUE(helper_.running());
}

TEST_F(ExporterEndToEnd, BothFormatsPassPromtoolAndOpenMetricsEndsWithEof) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/promtool (the prometheus package)";
  auto exporter = startExporter();
  auto child = Child::run(testing::programPath("proc-busy"), {});
  struct Format {
    const char* name;
    std::string accept;
    const char* contentType;
  };
  const Format formats[] = {
      {"text", "", "text/plain; version=0.0.4; charset=utf-8"},
      {"openmetrics", kOpenMetricsAccept, "application/openmetrics-text; version=1.0.0; charset=utf-8"},
  };
  for (const Format& format : formats) {
    const testing::HttpReply reply = httpGet(exporter->port(), "/metrics", format.accept);
    ASSERT_EQ(reply.status, 200) << format.name;
    EXPECT_NE(reply.headers.find(std::string("Content-Type: ") + format.contentType), std::string::npos)
        << format.name << "\n" << reply.headers;
    EXPECT_NE(reply.body.find("pelio_group_cpu_seconds_total{name=\"proc-busy\""), std::string::npos) << format.name;
    const std::string page = dir_.file(std::string(format.name) + ".txt");
    std::ofstream(page) << reply.body;
    testing::ToolRun lint = testing::runTool({"/usr/bin/promtool", "check", "metrics"}, dir_.file("lint.out"),
                                             dir_.file("lint.err"), page);
    const std::string findings = testing::readWhole(dir_.file("lint.out")) + testing::readWhole(dir_.file("lint.err"));
    if (format.accept.empty()) {
      EXPECT_EQ(lint.status, 0) << format.name << ": " << findings;
      EXPECT_EQ(findings, "");
      continue;
    }
    // promtool reads the text format only. OpenMetrics names a counter's family without the
    // _total its sample carries (# TYPE x counter, then x_total), which the text format reads as
    // a sample of another family, without help: that is the one finding allowed, and only for
    // the families the page declares as counters. Prometheus's own OpenMetrics parser reads these
    // pages in the scrape test.
    std::istringstream lines(findings);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      const std::size_t suffix = line.find("_total no help text");
      ASSERT_NE(suffix, std::string::npos) << "promtool on OpenMetrics: " << line;
      const std::string family = line.substr(0, suffix);
      EXPECT_NE(reply.body.find("# TYPE " + family + " counter\n"), std::string::npos) << line;
      EXPECT_NE(reply.body.find("\n" + family + "_total"), std::string::npos) << line;
    }
  }
  const testing::HttpReply open = httpGet(exporter->port(), "/metrics", kOpenMetricsAccept);
  EXPECT_TRUE(open.body.ends_with("\n# EOF\n"));
  EXPECT_EQ(httpGet(exporter->port(), "/metrics").body.find("# EOF"), std::string::npos);
}

TEST_F(ExporterEndToEnd, OneConnectionServesManyScrapesAndARestartedHelperIsReachedAgain) {
  // The exporter reaches the helper through a link that the test points at a new helper later.
  const std::string link = dir_.file("helper.socket");
  ASSERT_EQ(::symlink(helper_.socketPath().c_str(), link.c_str()), 0);
  ExporterProcess exporter({"--socket=" + link});
  ASSERT_TRUE(exporter.started()) << exporter.error();
  ASSERT_TRUE(eventually([&] {
    return httpGet(exporter.port(), "/metrics").body.find("pelio_exporter_helper_up 1\n") != std::string::npos;
  })) << exporter.output();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(httpGet(exporter.port(), "/metrics").status, 200);
  EXPECT_NE(httpGet(exporter.port(), "/metrics").body.find("pelio_exporter_helper_connections_total 1\n"),
            std::string::npos);

  helper_.stop();
  const testing::HttpReply down = httpGet(exporter.port(), "/metrics");
  EXPECT_EQ(down.status, 200) << "the exporter answers without the helper";
  EXPECT_NE(down.body.find("pelio_exporter_helper_up 0\n"), std::string::npos) << down.body;
  EXPECT_EQ(down.body.find("pelio_group_"), std::string::npos);
  EXPECT_TRUE(exporter.running());

  HelperHarness restarted;
  ASSERT_TRUE(restarted.started()) << restarted.error();
  const std::string newLink = dir_.file("helper.socket.new");
  ASSERT_EQ(::symlink(restarted.socketPath().c_str(), newLink.c_str()), 0);
  ASSERT_EQ(::rename(newLink.c_str(), link.c_str()), 0);
  const testing::HttpReply back = httpGet(exporter.port(), "/metrics");
  EXPECT_NE(back.body.find("pelio_exporter_helper_up 1\n"), std::string::npos) << back.body << exporter.output();
  EXPECT_NE(back.body.find("pelio_exporter_helper_connections_total 2\n"), std::string::npos);
  EXPECT_EQ(back.body.find("pelio_exporter_helper_errors_total 0\n"), std::string::npos);
}

TEST_F(ExporterEndToEnd, HostileClientsStopNeitherTheExporterNorTheHelper) {
  auto exporter = startExporter();
  const std::uint16_t port = exporter->port();
  // A thousand connections, half of them sending a request they never finish.
  std::vector<testing::HttpConnection> crowd;
  for (int i = 0; i < 1000; ++i) {
    testing::HttpConnection& connection = crowd.emplace_back(port);
    ASSERT_TRUE(connection.connected()) << "connection " << i;
    if (i % 2 == 0) connection.send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: a");
  }
  // Huge headers, beside them.
  for (int i = 0; i < 4; ++i) {
    testing::HttpConnection huge(port);
    huge.send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(4 << 20, 'h') + "\r\n\r\n");
    const std::string reply = huge.readAll();
    EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 100);
  }
  // A scrape still gets its page meanwhile, with a snapshot.
  const testing::HttpReply during = httpGet(port, "/metrics");
  EXPECT_EQ(during.status, 200);
  EXPECT_NE(during.body.find("pelio_exporter_helper_up 1\n"), std::string::npos);
  crowd.clear();
  EXPECT_TRUE(exporter->running()) << exporter->output();
  EXPECT_TRUE(helper_.running()) << helper_.output();
  const testing::HttpReply after = httpGet(port, "/metrics");
  EXPECT_NE(after.body.find("pelio_exporter_helper_up 1\n"), std::string::npos);
}

// A self-signed server certificate for 127.0.0.1 and its key, as PEM files in dir.
bool makeServerCertificate(const TempDir& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool made = key != nullptr && cert != nullptr;
  if (made) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    made = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (made) {
    FILE* certFile = std::fopen(dir.file("cert.pem").c_str(), "w");
    FILE* keyFile = std::fopen(dir.file("key.pem").c_str(), "w");
    made = certFile && keyFile && PEM_write_X509(certFile, cert) == 1 &&
           PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (certFile) std::fclose(certFile);
    if (keyFile) std::fclose(keyFile);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

TEST_F(ExporterEndToEnd, TheWebConfigurationTurnsOnTlsAndBasicAuthenticationForPrometheus) {
  if (!PrometheusServer::installed()) GTEST_SKIP() << "no /usr/bin/prometheus (scripts/setup installs it)";
  ASSERT_TRUE(makeServerCertificate(dir_));
  // bcrypt of "s3cret", cost 4.
  std::ofstream(dir_.file("web.yml")) << "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
                                      << "basic_auth_users:\n  prometheus: "
                                      << "$2b$04$T6QOvZ2G3pEUQjjMuLaRn.SXtDaTyrCX5wdvaPiEkhg0pL2y5VQmm\n";
  auto exporter = std::make_unique<ExporterProcess>(
      std::vector<std::string>{"--socket=" + helper_.socketPath(), "--web.config.file=" + dir_.file("web.yml")});
  ASSERT_TRUE(exporter->started()) << exporter->error();
  // Plain HTTP gets no page.
  EXPECT_NE(httpGet(exporter->port(), "/metrics").status, 200);

  const std::string target = "['127.0.0.1:" + std::to_string(exporter->port()) + "']";
  auto job = [&](const char* name, const char* password) {
    return std::string("  - job_name: ") + name + "\n    scheme: https\n    tls_config:\n      insecure_skip_verify: true\n" +
           "    basic_auth:\n      username: prometheus\n      password: " + password + "\n" +
           "    static_configs:\n      - targets: " + target + "\n";
  };
  PrometheusServer prometheus(job("right", "s3cret") + job("wrong", "guess"));
  ASSERT_NE(prometheus.port(), 0) << prometheus.error();
  const std::uint16_t api = prometheus.port();
  EXPECT_TRUE(eventually([&] {
    return query(api, "up{job=\"right\"}") == 1.0 && query(api, "pelio_exporter_helper_up{job=\"right\"}") == 1.0;
  })) << prometheus.output() << exporter->output();
  EXPECT_TRUE(eventually([&] { return query(api, "up{job=\"wrong\"}") == 0.0; })) << prometheus.output();
  EXPECT_TRUE(exporter->running()) << exporter->output();
}

TEST_F(ExporterEndToEnd, BadFlagsExitTwoWithAClearError) {
  struct Case {
    std::vector<std::string> flags;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "pelio-exporter: unknown flag --bogus (see --help)\n"},
      {{"--group-by=everything"}, "pelio-exporter: --group-by everything: expected name-user-unit, name or process (see --help)\n"},
      {{"--web.listen-address"}, "pelio-exporter: --web.listen-address needs a value (see --help)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{testing::exporterPath()};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    testing::ToolRun run = testing::runTool(arguments, dir_.file("out"), dir_.file("err"));
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(testing::readWhole(dir_.file("err")), c.message);
    EXPECT_EQ(testing::readWhole(dir_.file("out")), "");
  }
  testing::ToolRun help = testing::runTool({testing::exporterPath(), "--help"}, dir_.file("out"), dir_.file("err"));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(testing::readWhole(dir_.file("out")).starts_with("usage: pelio-exporter"));
  testing::ToolRun version = testing::runTool({testing::exporterPath(), "--version"}, dir_.file("out"), dir_.file("err"));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(testing::readWhole(dir_.file("out")), std::string("pelio-exporter ") + PELIO_VERSION + "\n");
  // A web configuration that cannot be used stops the start, saying why.
  std::ofstream(dir_.file("web.yml")) << "tls_server_config:\n  client_ca_file: ca.pem\n";
  testing::ToolRun config = testing::runTool({testing::exporterPath(), "--web.config.file=" + dir_.file("web.yml")},
                                             dir_.file("out"), dir_.file("err"));
  EXPECT_EQ(config.status, 1);
  EXPECT_NE(testing::readWhole(dir_.file("err")).find("tls_server_config.client_ca_file is not supported"),
            std::string::npos);
}

}  // namespace
}  // namespace pelio
