// A scripted process source for tests: per-PID records and results, listings, clock and users.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PelioShared/ProcessSource.h"

namespace pelio {

// Answers every query from the scripts below and records what it was asked, in order.
// Not thread-safe: script it before the sampler runs and read the records once a sample finished.
class FakeProcessSource : public ProcessSource {
 public:
  // Everything one PID answers. The default is a readable process (every query succeeds).
  struct Process {
    bool bsdRead = true;  // gives `bsd`, else fails
    BsdInfo bsd;
    bool taskRead = true;  // gives `task`, else fails
    TaskInfo task;
    bool rusageRead = true;  // gives `rusage`, else fails
    RusageInfo rusage;
    // When not empty, each successful usage query takes the front instead of `rusage` (for a PID
    // listed twice in one sample, or counters that change between samples).
    std::deque<RusageInfo> rusageQueue;
    bool pathRead = true;  // gives `path`, else fails
    std::string path;
    // When not empty, each record of the process takes the front as the moment its counters were
    // read; none once they run out.
    std::deque<std::optional<Date>> readMoments;
  };

  enum class QueryKind : std::uint8_t { kBsd = 0, kTask = 1, kRusage = 2, kPath = 3 };
  struct Query {
    QueryKind kind;
    std::int32_t pid;
    friend bool operator==(const Query&, const Query&) = default;
  };

  // --- script ---

  std::map<std::int32_t, Process> processes;  // a PID not here fails every query
  // The listing used when `listings` is empty.
  std::vector<std::int32_t> pids;
  // One entry per listing, taken in order; overrides `pids` while it lasts. None fails the listing.
  std::deque<std::optional<std::vector<std::int32_t>>> listings;
  // now() takes the front of `times` into `currentTime` when there is one, then returns currentTime.
  Date currentTime{1000.0};
  std::deque<Date> times;
  // What countersReadAt() gives, one entry a call, taken in order; none once they run out.
  std::deque<std::optional<Date>> countersTimes;
  std::map<std::uint32_t, std::optional<std::string>> users;  // a uid not here has no entry
  Timebase timebaseValue{1, 1};
  // What forgetEnded() gives: by default a failure, so that the caller lists the PIDs as for a sample.
  std::optional<std::vector<std::int32_t>> livePids;

  // --- records ---

  std::vector<Query> queries;                          // bsd, task, rusage and path queries
  int listCalls = 0;                                   // listPids() calls
  std::vector<std::vector<std::int32_t>> prepared;     // the PIDs of every prepare() call
  std::vector<std::size_t> finishedAfter;              // queries.size() at every finish() call
  std::vector<std::uint32_t> userLookups;              // every userName() call
  int timebaseCalls = 0;
  // forgetEnded() calls; atomic, so that a test may look while a sample runs on another thread.
  std::atomic<int> forgetEndedCalls{0};
  int nowCalls = 0;

  // Adds a readable process named `name` (in pbi_name) owned by uid, and lists it by default.
  Process& addProcess(std::int32_t pid, std::string_view name = {}, std::uint32_t uid = 0) {
    Process& process = processes[pid];
    process.bsd.pbi_uid = uid;
    setName(process.bsd, name);
    pids.push_back(pid);
    return process;
  }

  // Copies name into pbi_name, cut to leave its NUL.
  static void setName(BsdInfo& bsd, std::string_view name) {
    std::memset(bsd.pbi_name, 0, sizeof bsd.pbi_name);
    if (!name.empty()) std::memcpy(bsd.pbi_name, name.data(), std::min(name.size(), sizeof bsd.pbi_name - 1));
  }

  // The queries of one kind, in order.
  std::vector<std::int32_t> queriedPids(QueryKind kind) const {
    std::vector<std::int32_t> result;
    for (const Query& query : queries) {
      if (query.kind == kind) result.push_back(query.pid);
    }
    return result;
  }

  // --- ProcessSource ---

  Result<std::vector<std::int32_t>> listPids() override {
    ++listCalls;
    if (listings.empty()) return pids;
    std::optional<std::vector<std::int32_t>> listing = std::move(listings.front());
    listings.pop_front();
    if (!listing) return Result<std::vector<std::int32_t>>::failure("scripted listing failure");
    return std::move(*listing);
  }

  // The default's records, each with its process's next read moment.
  Result<std::vector<ProcessRecord>> readAll() override {
    Result<std::vector<ProcessRecord>> records = ProcessSource::readAll();
    if (!records) return records;
    for (ProcessRecord& record : *records) {
      auto it = processes.find(record.pid);
      if (it == processes.end() || it->second.readMoments.empty()) continue;
      record.countersReadAt = it->second.readMoments.front();
      it->second.readMoments.pop_front();
    }
    return records;
  }

  void prepare(std::span<const std::int32_t> list) override { prepared.emplace_back(list.begin(), list.end()); }
  void finish() override { finishedAfter.push_back(queries.size()); }
  Result<std::vector<std::int32_t>> forgetEnded() override {
    ++forgetEndedCalls;
    if (!livePids) return Result<std::vector<std::int32_t>>::failure("no scripted live PIDs");
    return *livePids;
  }

  Result<BsdInfo> bsdInfo(std::int32_t pid) override {
    queries.push_back({QueryKind::kBsd, pid});
    const Process* process = find(pid);
    if (process == nullptr || !process->bsdRead) return scriptedFailure();
    return process->bsd;
  }

  Result<TaskInfo> taskInfo(std::int32_t pid) override {
    queries.push_back({QueryKind::kTask, pid});
    const Process* process = find(pid);
    if (process == nullptr || !process->taskRead) return scriptedFailure();
    return process->task;
  }

  Result<RusageInfo> rusage(std::int32_t pid) override {
    queries.push_back({QueryKind::kRusage, pid});
    auto it = processes.find(pid);
    if (it == processes.end() || !it->second.rusageRead) return scriptedFailure();
    Process& process = it->second;
    if (process.rusageQueue.empty()) return process.rusage;
    const RusageInfo record = process.rusageQueue.front();
    process.rusageQueue.pop_front();
    return record;
  }

  Result<std::string_view> executablePath(std::int32_t pid) override {
    queries.push_back({QueryKind::kPath, pid});
    const Process* process = find(pid);
    if (process == nullptr || !process->pathRead) return scriptedFailure();
    return std::string_view(process->path);
  }

  std::optional<std::string> userName(std::uint32_t uid) override {
    userLookups.push_back(uid);
    auto it = users.find(uid);
    return it == users.end() ? std::nullopt : it->second;
  }

  Timebase timebase() override {
    ++timebaseCalls;
    return timebaseValue;
  }

  std::optional<Date> countersReadAt() override {
    if (countersTimes.empty()) return std::nullopt;
    const std::optional<Date> at = countersTimes.front();
    countersTimes.pop_front();
    return at;
  }

  Date now() override {
    ++nowCalls;
    if (!times.empty()) {
      currentTime = times.front();
      times.pop_front();
    }
    return currentTime;
  }

 private:
  const Process* find(std::int32_t pid) const {
    auto it = processes.find(pid);
    return it == processes.end() ? nullptr : &it->second;
  }

  static Error scriptedFailure() { return Error{ESRCH, "scripted failure"}; }
};

}  // namespace pelio
