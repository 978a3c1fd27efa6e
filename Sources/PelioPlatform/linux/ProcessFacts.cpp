// Reads the uids, name, start time and thread nice values of a process from /proc.
#include "ProcessFacts.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "PeerIdentity.h"
#include "ProcParsers.h"

namespace pelio::platform {
namespace {

// /proc/PID/status and stat are a few KiB; a bound keeps a strange file from costing memory.
constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The highest nice value of the threads of pid; a thread that ends meanwhile is skipped.
Result<std::int32_t> highestThreadNice(pid_t pid) {
  const std::string taskPath = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(taskPath.c_str()));
  if (!directory) return systemError("opendir " + taskPath);
  int highest = INT_MIN;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    int tid = 0;
    auto [last, error] = std::from_chars(name, end, tid);
    if (error != std::errc() || last != end || tid <= 0) continue;
    // getpriority may rightly answer -1, so only errno tells a failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == ESRCH) continue;
    if (errno != 0) return systemError("getpriority(tid " + std::to_string(tid) + ")");
    if (nice > highest) highest = nice;
  }
  if (highest == INT_MIN) return Error{ESRCH, "process " + std::to_string(pid) + " has no threads left"};
  return highest;
}

}  // namespace

Result<ProcessFacts> readProcessFacts(int pidfd, pid_t pid, ThreadNices nices) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto status = readProcFile(base + "/status", kMaxProcFileBytes);
  auto stat = status ? readProcFile(base + "/stat", kMaxProcFileBytes) : Result<std::string>(status.error());
  Result<std::int32_t> nice = std::int32_t{0};
  if (!stat) {
    nice = stat.error();
  } else if (nices == ThreadNices::read) {
    nice = highestThreadNice(pid);
  }
  // Only now is it known that what was read belonged to the process the pidfd holds: had the
  // process ended and its pid been reused, the pidfd would no longer name pid. A process that
  // ended is ESRCH, however the reads failed.
  if (auto alive = confirmPid(pidfd, pid); !alive) return alive.error();
  if (!nice) return nice.error();
  auto facts = parseProcessFacts(*status, *stat, *nice);
  if (!facts) return Error{EIO, base + ": unreadable status or stat"};
  return std::move(*facts);
}

std::optional<ProcessFacts> parseProcessFacts(std::string_view status, std::string_view stat, std::int32_t highestNice) {
  const auto uids = parseProcUids(status);
  auto groups = parseProcGroups(status);
  const auto fields = parseProcStat(stat);
  if (!uids || !groups || !fields) return std::nullopt;

  ProcessFacts facts;
  facts.realUid = uids->real;
  facts.effectiveUid = uids->effective;
  facts.savedUid = uids->saved;
  facts.name = fields->comm;
  facts.startTime = fields->startTimeTicks;
  facts.realGid = groups->realGid;
  facts.groups = std::move(groups->groups);
  facts.highestNice = highestNice;
  return facts;
}

std::string executablePathOf(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0) return {};
  target.resize(static_cast<std::size_t>(length));
  return target;
}

}  // namespace pelio::platform
