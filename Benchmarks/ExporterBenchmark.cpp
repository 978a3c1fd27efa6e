// Measures a scrape of pelio-exporter (the exporter's and the helper's CPU time) against Debian's
// prometheus-process-exporter configured to the same grouping, at 2,000 and 20,000 extra idle
// processes, in one run; then, per process at 20,000, the exposition and HTTP libraries the
// exporter could be built on.
//
// Usage: ExporterBenchmark [--rounds N] [--children A,B,...]   (as root)
//   --rounds N       scrapes of each exporter per configuration (12 by default), taken in turn
//   --children LIST  extra idle children (2000,20000 by default); kernel.pid_max and
//                    kernel.threads-max are raised for the run when too low, and restored
//
// CPU time is each whole process's, from taskstats: pelio-exporter plus the real pelio-helper of
// this build, against process-exporter alone (it reads /proc itself). Medians per scrape over the
// rounds; each round scrapes both, so other work on the machine weighs on both alike. Resident
// memory is VmRSS after the scrapes. process-exporter runs with -threads=false and
// -gather-smaps=false: pelio-exporter publishes no per-thread series and no proportional memory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "EndToEnd/ExporterHarness.h"
#include "PelioPlatform/client/ListenSockets.h"
#include "PelioPlatform/linux/Taskstats.h"
#include "Support/HttpClient.h"
#include "SnapshotPeers.h"
#include "pelio-exporter/Exposition.h"
#include "pelio-exporter/HttpServer.h"

namespace {

using namespace pelio::bench;
using pelio::testing::httpGet;

constexpr const char* kProcessExporter = "/usr/bin/prometheus-process-exporter";

double residentMiB(pid_t pid) {
  const std::string status = pelio::testing::readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 6) / 1024.0;
}

// process-exporter on a port of its own, configured by a template of the same grouping.
class ProcessExporter {
 public:
  ProcessExporter(const std::string& nameTemplate, std::uint16_t port) : dir_("pelio-process-exporter"), port_(port) {
    std::ofstream(dir_.file("config.yml")) << "process_names:\n  - name: \"" << nameTemplate
                                           << "\"\n    cmdline:\n    - '.*'\n";
    std::vector<std::string> words{kProcessExporter, "-config.path=" + dir_.file("config.yml"),
                                   "-web.listen-address=127.0.0.1:" + std::to_string(port), "-threads=false",
                                   "-gather-smaps=false"};
    pid_ = pelio::testing::spawnLogged(std::move(words), dir_.file("log"));
    for (int attempt = 0; attempt < 500 && pid_ > 0; ++attempt) {
      if (httpGet(port_, "/metrics").status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ProcessExporter() { pelio::testing::endChild(pid_); }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pelio::testing::TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A free loopback port, for a program that binds its own.
std::uint16_t freePort() {
  auto socket = pelio::platform::listenTcp("127.0.0.1", 0);
  if (!socket.ok()) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

struct Side {
  std::vector<double> cpuMillis;
  std::vector<double> wallMillis;
  std::size_t bytes = 0;
  std::size_t series = 0;
  double cpu() const { return Measure::median(cpuMillis); }
  double wall() const { return Measure::median(wallMillis); }
};

// One scrape of an exporter whose CPU (and, for ours, the helper's) is read around it.
void scrape(std::uint16_t port, const std::vector<std::function<double()>>& cpuOf, Side& side) {
  double before = 0;
  for (const auto& cpu : cpuOf) before += cpu();
  const double start = monotonicSeconds();
  const pelio::testing::HttpReply reply = httpGet(port, "/metrics");
  const double wall = monotonicSeconds() - start;
  double after = 0;
  for (const auto& cpu : cpuOf) after += cpu();
  if (reply.status != 200) return;
  side.cpuMillis.push_back((after - before) * 1e3);
  side.wallMillis.push_back(wall * 1e3);
  side.bytes = reply.body.size();
  side.series = 0;
  std::istringstream lines(reply.body);
  for (std::string line; std::getline(lines, line);) side.series += !line.empty() && line[0] != '#';
}

void compareAt(std::size_t children, const char* mode, const char* peerTemplate, int rounds, RealHelper& helper,
               pelio::platform::TaskstatsClient& taskstats) {
  pelio::testing::ExporterProcess ours({"--socket=" + helper.socket(), std::string("--group-by=") + mode,
                                        "--max-process-series=100000"});
  ProcessExporter theirs(peerTemplate, freePort());
  for (int attempt = 0; attempt < 500 && httpGet(ours.port(), "/metrics").body.find("helper_up 1") == std::string::npos;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!theirs.ready()) std::fprintf(stderr, "process-exporter did not answer: it is left out\n");
  const auto cpuOfPid = [&taskstats](pid_t pid) {
    return [&taskstats, pid] {
      const auto counters = taskstats.query(pid);
      return counters ? static_cast<double>(counters->cpuNanoseconds) / 1e9 : 0.0;
    };
  };
  Side exporterAndHelper, exporterAlone, peer;
  const pid_t exporterPid = ours.pid();
  // Warm-up: both read every process once (the helper opens its files; process-exporter learns them).
  for (int i = 0; i < 2; ++i) {
    Side ignored;
    scrape(ours.port(), {cpuOfPid(exporterPid)}, ignored);
    if (theirs.ready()) scrape(theirs.port(), {cpuOfPid(theirs.pid())}, ignored);
  }
  for (int round = 0; round < rounds; ++round) {
    const double helperBefore = helper.cpuSeconds();
    scrape(ours.port(), {cpuOfPid(exporterPid)}, exporterAlone);
    const double helperAfter = helper.cpuSeconds();
    if (!exporterAlone.cpuMillis.empty()) {
      exporterAndHelper.cpuMillis.push_back(exporterAlone.cpuMillis.back() + (helperAfter - helperBefore) * 1e3);
    }
    if (theirs.ready()) scrape(theirs.port(), {cpuOfPid(theirs.pid())}, peer);
  }
  const double oursRss = residentMiB(exporterPid);
  const double theirsRss = theirs.ready() ? residentMiB(theirs.pid()) : 0;
  std::printf("\n%zu extra idle children, grouped %s (process-exporter: %s):\n", children, mode, peerTemplate);
  std::printf("  %-38s %9s %9s %9s %10s %8s\n", "", "CPU ms", "wall ms", "RSS MiB", "page KiB", "series");
  std::printf("  %-38s %9.2f %9.2f %9.1f %10.0f %8zu\n", "pelio-exporter + helper", exporterAndHelper.cpu(),
              exporterAlone.wall(), oursRss, exporterAlone.bytes / 1024.0, exporterAlone.series);
  std::printf("  %-38s %9.2f %9s %9s\n", "  of which pelio-exporter", exporterAlone.cpu(), "", "");
  std::printf("  %-38s %9.2f %9s %9.1f\n", "  of which helper", exporterAndHelper.cpu() - exporterAlone.cpu(), "",
              helper.residentMiB());
  if (theirs.ready()) {
    std::printf("  %-38s %9.2f %9.2f %9.1f %10.0f %8zu\n", "prometheus-process-exporter", peer.cpu(), peer.wall(),
                theirsRss, peer.bytes / 1024.0, peer.series);
    std::printf("  ratios, pelio / process-exporter: CPU per scrape %.3f (at most 0.1 wanted), exporter RSS %.2f "
                "(at most 0.5 wanted)\n",
                exporterAndHelper.cpu() / peer.cpu(), oursRss / theirsRss);
  }
}

// A table of one group per process, as --group-by=process makes at `count` processes.
pelio::GroupTable perProcessTable(std::size_t count) {
  pelio::GroupTable table;
  for (std::size_t i = 0; i < count; ++i) {
    pelio::GroupFigures& group = table.groups.emplace_back();
    group.key = {"worker-" + std::to_string(i % 97), "user" + std::to_string(i % 13), "app-" + std::to_string(i % 7) + ".service",
                 static_cast<std::int32_t>(1000 + i)};
    group.cpuSecondsTotal = 12.345678 + static_cast<double>(i);
    group.processes = 1;
    group.usageReported = 1;
    group.byState = {0, 1, 0, 0};
    group.memoryBytes = 4096 * (i + 1);
    group.threads = 1 + i % 4;
    group.wakeupsPerSecond = 0.5;
    group.diskReported = 1;
    group.diskReadBytesPerSecond = 100;
    group.diskWriteBytesPerSecond = 200;
  }
  return table;
}

// The same figures as prometheus-cpp families, built anew per scrape as a collector would.
std::vector<prometheus::MetricFamily> families(const pelio::GroupTable& table) {
  std::vector<prometheus::MetricFamily> out;
  auto family = [&](const char* name, prometheus::MetricType type, auto value) {
    prometheus::MetricFamily& f = out.emplace_back();
    f.name = name;
    f.help = "help";
    f.type = type;
    f.metric.reserve(table.groups.size());
    for (const pelio::GroupFigures& g : table.groups) {
      prometheus::ClientMetric& m = f.metric.emplace_back();
      m.label = {{"pid", std::to_string(g.key.pid)}, {"name", g.key.name}, {"user", g.key.user}, {"unit", g.key.unit}};
      (type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value) = value(g);
    }
  };
  using T = prometheus::MetricType;
  family("pelio_group_cpu_seconds_total", T::Counter, [](const pelio::GroupFigures& g) { return g.cpuSecondsTotal; });
  family("pelio_group_processes", T::Gauge, [](const pelio::GroupFigures& g) { return double(g.processes); });
  {
    prometheus::MetricFamily& f = out.emplace_back();
    f.name = "pelio_group_processes_by_state";
    f.help = "help";
    f.type = T::Gauge;
    for (const pelio::GroupFigures& g : table.groups) {
      for (std::size_t s = 0; s < pelio::kProcessStateNames.size(); ++s) {
        prometheus::ClientMetric& m = f.metric.emplace_back();
        m.label = {{"pid", std::to_string(g.key.pid)}, {"name", g.key.name}, {"user", g.key.user},
                   {"unit", g.key.unit}, {"state", std::string(pelio::kProcessStateNames[s])}};
        m.gauge.value = static_cast<double>(g.byState[s]);
      }
    }
  }
  family("pelio_group_memory_bytes", T::Gauge, [](const pelio::GroupFigures& g) { return double(g.memoryBytes); });
  family("pelio_group_threads", T::Gauge, [](const pelio::GroupFigures& g) { return double(g.threads); });
  family("pelio_group_wakeups_per_second", T::Gauge, [](const pelio::GroupFigures& g) { return g.wakeupsPerSecond; });
  family("pelio_group_disk_read_bytes_per_second", T::Gauge,
         [](const pelio::GroupFigures& g) { return g.diskReadBytesPerSecond; });
  family("pelio_group_disk_write_bytes_per_second", T::Gauge,
         [](const pelio::GroupFigures& g) { return g.diskWriteBytesPerSecond; });
  return out;
}

class TableCollectable : public prometheus::Collectable {
 public:
  explicit TableCollectable(const pelio::GroupTable& table) : table_(table) {}
  std::vector<prometheus::MetricFamily> Collect() const override { return families(table_); }

 private:
  const pelio::GroupTable& table_;
};

// CPU of this whole process (server threads and the client alike) per scrape of a local server.
double cpuPerScrape(std::uint16_t port, int rounds, std::size_t& bytes) {
  httpGet(port, "/metrics");
  std::vector<double> cpu;
  for (int i = 0; i < rounds; ++i) {
    const double before = selfCpuSeconds();
    bytes = httpGet(port, "/metrics").body.size();
    cpu.push_back((selfCpuSeconds() - before) * 1e3);
  }
  return Measure::median(cpu);
}

void compareLibraries(std::size_t count, int rounds) {
  const pelio::GroupTable table = perProcessTable(count);
  std::printf("\nper process at %zu processes: writing one text-format page (CPU ms, median of %d)\n", count, rounds);
  std::vector<double> ours, theirs;
  std::size_t oursBytes = 0, theirsBytes = 0;
  pelio::ExporterFigures self;
  self.grouping = pelio::Grouping::process;
  for (int i = 0; i < rounds; ++i) {
    double start = selfCpuSeconds();
    const std::string page = pelio::writeExposition(&table, self, pelio::ExpositionFormat::prometheusText);
    ours.push_back((selfCpuSeconds() - start) * 1e3);
    oursBytes = page.size();
    start = selfCpuSeconds();
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families(table));
    theirs.push_back((selfCpuSeconds() - start) * 1e3);
    theirsBytes = out.str().size();
  }
  std::printf("  %-52s %8.2f  (%zu KiB)\n", "pelio-exporter's writer", Measure::median(ours), oursBytes / 1024);
  std::printf("  %-52s %8.2f  (%zu KiB)\n", "prometheus-cpp: families built + TextSerializer", Measure::median(theirs),
              theirsBytes / 1024);

  std::printf("per process at %zu processes: one scrape served over loopback HTTP (whole-process CPU ms)\n", count);
  auto listener = pelio::platform::listenTcp("127.0.0.1", 0);
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t mhdPort = ntohs(address.sin_port);
  std::vector<pelio::platform::UniqueFd> listeners;
  listeners.push_back(std::move(*listener));
  auto server = pelio::HttpServer::start(std::move(listeners), {}, [&](const pelio::HttpRequest&) {
    pelio::HttpResponse response;
    response.body = pelio::writeExposition(&table, self, pelio::ExpositionFormat::prometheusText);
    return response;
  });
  std::size_t bytes = 0;
  const double mhd = cpuPerScrape(mhdPort, rounds, bytes);
  std::printf("  %-52s %8.2f  (%zu KiB)\n", "libmicrohttpd + pelio-exporter's writer", mhd, bytes / 1024);
  server->reset();
  prometheus::Exposer exposer("127.0.0.1:0");
  auto collectable = std::make_shared<TableCollectable>(table);
  exposer.RegisterCollectable(collectable);
  const double civet = cpuPerScrape(static_cast<std::uint16_t>(exposer.GetListeningPorts().at(0)), rounds, bytes);
  std::printf("  %-52s %8.2f  (%zu KiB)\n", "prometheus-cpp pull (civetweb) + its serializer", civet, bytes / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 12;
  std::vector<int> counts{2000, 20000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--children" && i + 1 < argc) {
      counts.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(std::atoi(item.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--children A,B,...]\n", argv[0]);
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root: the helper and taskstats need it\n");
    return 2;
  }
  raiseProcessLimit();
  pelio::platform::raiseDescriptorLimit();
  const int most = *std::max_element(counts.begin(), counts.end());
  const long long wanted = static_cast<long long>(processCount()) + most + 8192;
  RaisedSetting pidMax("/proc/sys/kernel/pid_max", wanted);
  RaisedSetting threadsMax("/proc/sys/kernel/threads-max", wanted * 2);

  RealHelper helper(PELIO_BUILD_DIR);
  auto taskstats = pelio::platform::TaskstatsClient::open();
  if (!helper.ready() || !taskstats.ok()) {
    std::fprintf(stderr, "the helper or taskstats is not available\n");
    return 1;
  }
  if (::access(kProcessExporter, X_OK) != 0) std::fprintf(stderr, "no %s (scripts/setup installs it)\n", kProcessExporter);
  std::printf("%d scrapes of each exporter per configuration; load average %s\n", rounds, loadAverage().c_str());
  for (const int count : counts) {
    IdleChildren idle(count);
    compareAt(idle.size(), "name-user-unit", "{{.Comm}};{{.Username}};{{.Cgroups}}", rounds, helper, **taskstats);
    compareAt(idle.size(), "process", "{{.PID}}", rounds, helper, **taskstats);
  }
  compareLibraries(static_cast<std::size_t>(most), rounds);
  return 0;
}
