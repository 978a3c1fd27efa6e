// Measures the live view's tree over a chain of 30,000 processes (each the only child of the one
// before, as any user can fork) against 30,000 flat rows, side by side: the time and the peak of
// memory allocated, for the layout alone and for the view as a user meets it (a snapshot read,
// drawn, then `t` for the tree, or `I` for the flat list reversed, and drawn again).
//
// Peer: the same rows in the flat list (and, for the layout alone, 30,000 rows that each start a
// tree, so the layout does the same bookkeeping without any depth). Prints the ratios at the end;
// the chain should stay within 2 times the flat rows in time and in memory.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Fakes/FakeTopTerminal.h"
#include "PelioPlatform/client/HostStatus.h"
#include "PelioShared/ProcessRow.h"
#include "pelioctl-view/TopTree.h"
#include "pelioctl-view/TopView.h"

// Every allocation counted, so a benchmark can report the most it held at once.
namespace {
std::atomic<std::size_t> gLiveBytes{0};
std::atomic<std::size_t> gPeakBytes{0};

void* counted(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t live = gLiveBytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  std::size_t peak = gPeakBytes.load();
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}
void uncounted(void* block) {
  if (block == nullptr) return;
  gLiveBytes.fetch_sub(malloc_usable_size(block));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }

namespace {

using pelio::ProcessRow;

constexpr std::int32_t kRows = 30000;

ProcessRow processRow(std::int32_t pid, std::int32_t ppid) {
  ProcessRow row;
  row.pid = pid;
  row.ppid = ppid;
  row.name = "sleep";
  row.user = "mallory";
  row.uid = 1001;
  row.path = "/usr/bin/sleep";
  row.memory = 98304;
  row.threads = 1;
  row.started = pelio::Date{820628056.5 + pid * 0.001};
  row.cpuTimeSeconds = 0.001;
  row.status = "Sleeping";
  return row;
}

// Each process the child of the one before.
std::vector<ProcessRow> chainRows() {
  std::vector<ProcessRow> rows;
  for (std::int32_t pid = 1000; pid < 1000 + kRows; ++pid) rows.push_back(processRow(pid, pid - 1));
  return rows;
}
// Each process the child of one that is not listed.
std::vector<ProcessRow> flatRows() {
  std::vector<ProcessRow> rows;
  for (std::int32_t pid = 1000; pid < 1000 + kRows; ++pid) rows.push_back(processRow(pid, 1));
  return rows;
}

// Runs body once per iteration and reports the most memory it held above what was held before.
template <typename Body>
void measured(benchmark::State& state, Body body) {
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = gLiveBytes.load();
    gPeakBytes.store(before);
    body();
    peak = std::max(peak, gPeakBytes.load() - before);
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

void BM_LayOutChain(benchmark::State& state) {
  const std::vector<ProcessRow> rows = chainRows();
  measured(state, [&] { benchmark::DoNotOptimize(pelio::layOutTopTree(rows)); });
}
void BM_LayOutFlat(benchmark::State& state) {
  const std::vector<ProcessRow> rows = flatRows();
  measured(state, [&] { benchmark::DoNotOptimize(pelio::layOutTopTree(rows)); });
}

class QuietHost final : public pelio::platform::HostMonitor {
 public:
  pelio::platform::HostStatus read() override { return {}; }
  std::optional<int> niceOf(std::int32_t) override { return 0; }
  bool reportsPower() const override { return false; }
};

class NoActions final : public pelio::TopActions {
 public:
  pelio::Result<pelio::ReplyCode> sendSignal(std::int32_t, std::int32_t) override { return 0; }
  pelio::Result<pelio::ReplyCode> setPriority(std::int32_t, std::int32_t) override { return 0; }
  pelio::Result<pelio::ReplyCode> setDaemon(const std::string&, bool) override { return 0; }
};

// The view over the document: drawn, then key pressed, drawn again, then q.
void viewOnce(const std::string& document, int key) {
  pelio::FakeTopTerminal terminal({200, 50});
  terminal.script({{key}, {'q'}});
  QuietHost host;
  NoActions actions;
  pelio::TopOptions options;
  options.interval = std::chrono::hours(24);
  auto source = [&]() -> pelio::Result<std::optional<std::string>> { return std::optional<std::string>(document); };
  benchmark::DoNotOptimize(pelio::runTopView(terminal, source, actions, host, options));
}

void BM_ViewChainAsTree(benchmark::State& state) {
  const std::string document = pelio::JSONEncoder().encode(chainRows()).value();
  measured(state, [&] { viewOnce(document, 't'); });
}
void BM_ViewFlatList(benchmark::State& state) {
  const std::string document = pelio::JSONEncoder().encode(chainRows()).value();
  measured(state, [&] { viewOnce(document, 'I'); });
}

BENCHMARK(BM_LayOutChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayOutFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewChainAsTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewFlatList)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's fastest real time per iteration and its peak, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double milliseconds = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [it, fresh] = milliseconds_.emplace(run.run_name.function_name, milliseconds);
      if (!fresh && milliseconds < it->second) it->second = milliseconds;
      if (auto peak = run.counters.find("peak_MB"); peak != run.counters.end()) {
        peaks_[run.run_name.function_name] = peak->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double milliseconds(const std::string& name) const { return find(milliseconds_, name); }
  double peak(const std::string& name) const { return find(peaks_, name); }

 private:
  static double find(const std::map<std::string, double>& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? NAN : it->second;
  }
  std::map<std::string, double> milliseconds_;
  std::map<std::string, double> peaks_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%d rows: the chain against flat rows (target: within 2x in both)\n", kRows);
  std::printf("%-22s %10s %10s %8s %10s %10s %8s\n", "", "chain ms", "flat ms", "ratio", "chain MB", "flat MB",
              "ratio");
  auto line = [&](const char* what, const char* chain, const char* flat) {
    const double chainMs = reporter.milliseconds(chain);
    const double flatMs = reporter.milliseconds(flat);
    const double chainMb = reporter.peak(chain);
    const double flatMb = reporter.peak(flat);
    std::printf("%-22s %10.2f %10.2f %7.2fx %10.2f %10.2f %7.2fx\n", what, chainMs, flatMs, chainMs / flatMs, chainMb,
                flatMb, chainMb / flatMb);
  };
  line("layout alone", "BM_LayOutChain", "BM_LayOutFlat");
  line("the view, tree vs list", "BM_ViewChainAsTree", "BM_ViewFlatList");
  return 0;
}
