// Load, memory, uptime and processor times from /proc; processors from sysconf; nice values from
// getpriority.
#include "PelioPlatform/client/HostStatus.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>

#include "PelioPlatform/client/ProcessCgroup.h"
#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {
namespace {

std::string_view skipSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The number at the start of text (after blanks), and text after it.
template <typename T>
std::optional<T> takeNumber(std::string_view& text) {
  text = skipSpaces(text);
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// A figure that the view may print and convert: a number, not NaN or an infinity, never below 0 and
// below `bound`. The kernel writes nothing else; a text that does is left unread.
std::optional<double> takeFigure(std::string_view& text, double bound) {
  auto value = takeNumber<double>(text);
  if (!value || !std::isfinite(*value) || *value < 0 || *value >= bound) return std::nullopt;
  return value;
}

// Loads are averages of task counts, uptimes seconds: 2^53 of either is far past any machine, and
// every double below it converts to a 64-bit integer.
constexpr double kFigureBound = 9007199254740992.0;

// A small /proc file whole; empty when it cannot be read.
std::string readSmallFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

class LinuxHostMonitor final : public HostMonitor {
 public:
  HostStatus read() override {
    HostStatus status;
    parseLoadAverage(readSmallFile("/proc/loadavg"), status);
    parseMemoryInfo(readSmallFile("/proc/meminfo"), status);
    parseUptime(readSmallFile("/proc/uptime"), status);
    parseProcessorTimes(readSmallFile("/proc/stat"), status);
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    status.cpuCount = cpus > 0 ? static_cast<int>(cpus) : 1;
    return status;
  }

  std::optional<int> niceOf(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (nice == -1 && errno != 0) return std::nullopt;
    return nice;
  }

  // Linux has no per-process energy figures; the source reports 0 watts for every process.
  bool reportsPower() const override { return false; }

  std::optional<std::string> commandLineOf(std::int32_t pid) override { return readCommandLine(pid); }
  std::optional<ProcessFigures> figuresOf(std::int32_t pid) override { return figures_.read(pid); }
  std::optional<std::string> cgroupOf(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    auto text = readProcessCgroup(pid);
    if (!text) return std::nullopt;
    return std::move(*text);
  }

 private:
  ProcessFiguresReader figures_;
};

}  // namespace

std::unique_ptr<HostMonitor> makeHostMonitor() { return std::make_unique<LinuxHostMonitor>(); }

void parseLoadAverage(std::string_view text, HostStatus& status) {
  auto one = takeFigure(text, kFigureBound);
  auto five = takeFigure(text, kFigureBound);
  auto fifteen = takeFigure(text, kFigureBound);
  if (!one || !five || !fifteen) return;
  status.load1 = one;
  status.load5 = five;
  status.load15 = fifteen;
  // Then "RUNNABLE/TASKS": kernel scheduling entities, threads and kernel threads alike.
  auto runnable = takeNumber<std::uint64_t>(text);
  if (!runnable || text.empty() || text.front() != '/') return;
  text.remove_prefix(1);
  auto tasks = takeNumber<std::uint64_t>(text);
  if (!tasks || *runnable > *tasks) return;
  status.tasks = tasks;
  status.runnableTasks = runnable;
}

void parseProcessorTimes(std::string_view text, HostStatus& status) {
  std::optional<CpuTimes> all;
  std::vector<CpuTimes> each;
  std::optional<std::uint64_t> running;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("procs_running ")) {
      line.remove_prefix(14);
      running = takeNumber<std::uint64_t>(line);
      continue;
    }
    if (!line.starts_with("cpu")) continue;
    line.remove_prefix(3);
    CpuTimes times;
    if (!line.empty() && line.front() != ' ') {
      auto number = takeNumber<int>(line);
      if (!number || *number < 0) continue;
      times.number = *number;
    }
    // user nice system idle iowait irq softirq steal; guest time is already within user and nice.
    std::uint64_t fields[8] = {};
    std::size_t read = 0;
    for (std::uint64_t& field : fields) {
      auto value = takeNumber<std::uint64_t>(line);
      if (!value) break;
      field = *value;
      ++read;
    }
    // Older kernels give fewer fields; user, nice, system and idle are always there.
    if (read < 4) continue;
    // Summed saturating: a text of huge counts reads as all the time there is, never as little.
    const auto add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    std::uint64_t total = 0;
    for (std::uint64_t field : fields) total = add(total, field);
    const std::uint64_t idle = add(fields[3], fields[4]);
    times.total = total;
    times.busy = total >= idle ? total - idle : 0;
    if (times.number < 0) {
      all = times;
    } else {
      each.push_back(times);
    }
  }
  if (all) status.allCpus = all;
  if (!each.empty()) status.eachCpu = std::move(each);
  if (running) status.runnableTasks = running;
}

void parseMemoryInfo(std::string_view text, HostStatus& status) {
  std::optional<std::uint64_t> total, available, swapTotal, swapFree;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    auto kibibytes = takeNumber<std::uint64_t>(rest);
    if (!kibibytes || *kibibytes > (UINT64_MAX >> 10)) continue;
    std::uint64_t bytes = *kibibytes << 10;
    if (key == "MemTotal") total = bytes;
    if (key == "MemAvailable") available = bytes;
    if (key == "SwapTotal") swapTotal = bytes;
    if (key == "SwapFree") swapFree = bytes;
  }
  if (total && available) {
    status.memoryTotal = *total;
    status.memoryUsed = *available < *total ? *total - *available : 0;
  }
  if (swapTotal && swapFree) {
    status.swapTotal = *swapTotal;
    status.swapUsed = *swapFree < *swapTotal ? *swapTotal - *swapFree : 0;
  }
}

void parseUptime(std::string_view text, HostStatus& status) {
  if (auto seconds = takeFigure(text, kFigureBound)) status.uptimeSeconds = seconds;
}

}  // namespace pelio::platform
