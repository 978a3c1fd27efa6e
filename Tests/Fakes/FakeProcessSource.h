// A scripted process source for tests: per-PID records and results, listings, clock and users.
#pragma once

#include <algorithm>
#include <atomic>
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
    int bsdResult = 1;  // > 0 fills `bsd`
    BsdInfo bsd;
    int taskResult = 1;  // > 0 fills `task`
    TaskInfo task;
    int rusageResult = 0;  // 0 fills `rusage`
    RusageInfo rusage;
    // When not empty, each successful usage query takes the front instead of `rusage` (for a PID
    // listed twice in one sample, or counters that change between samples).
    std::deque<RusageInfo> rusageQueue;
    int pathResult = 1;  // > 0 copies `path` into the buffer (cut at the buffer size, so no NUL fits
                         // when it is that long or longer)
    std::string path;
    // A failing BSD or task query still writes its record, as a sloppy source might; the sampler
    // must not read it. (A failed usage query always leaves the zero fill, as its contract says.)
    bool fillOnFailure = false;
  };

  // One listing: the two answers of listAllPids for one sample.
  struct Listing {
    int count = 0;                      // answer to the counting call
    std::vector<std::int32_t> pids;     // written into the buffer, as many as fit
    std::optional<int> filled;          // answer to the filling call; none: the number written
  };

  enum class QueryKind : std::uint8_t { kBsd = 0, kTask = 1, kRusage = 2, kPath = 3 };
  struct Query {
    QueryKind kind;
    std::int32_t pid;
    friend bool operator==(const Query&, const Query&) = default;
  };

  // --- script ---

  std::map<std::int32_t, Process> processes;  // a PID not here fails every query
  // The listing used when `listings` is empty: count = size, every PID written.
  std::vector<std::int32_t> pids;
  // One entry per sample, taken in order at the counting call; overrides `pids` while it lasts.
  std::deque<Listing> listings;
  // now() takes the front of `times` into `currentTime` when there is one, then returns currentTime.
  Date currentTime{1000.0};
  std::deque<Date> times;
  std::map<std::uint32_t, std::optional<std::string>> users;  // a uid not here has no entry
  Timebase timebaseValue{1, 1};
  // What forgetEnded() gives: by default none, so that the caller lists the PIDs as for a sample.
  std::optional<std::vector<std::int32_t>> livePids;

  // --- records ---

  std::vector<Query> queries;                          // bsd, task, rusage and path queries
  std::vector<std::int32_t> listBufferBytes;           // bufferBytes of every listAllPids call
  std::vector<std::vector<std::int32_t>> prepared;     // the PIDs of every prepare() call
  std::vector<std::size_t> finishedAfter;              // queries.size() at every finish() call
  std::vector<std::uint32_t> userLookups;              // every userName() call
  std::vector<std::uint32_t> pathBufferSizes;          // size of every pidPath() call
  int timebaseCalls = 0;
  // forgetEnded() calls; atomic, so that a test may look while a sample runs on another thread.
  std::atomic<int> forgetEndedCalls{0};
  int nowCalls = 0;
  // A record (compared field by field: padding carries no value), PID buffer or path buffer arrived
  // not zero-filled.
  bool sawDirtyRecord = false;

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

  int listAllPids(std::int32_t* buffer, std::int32_t bufferBytes) override {
    listBufferBytes.push_back(bufferBytes);
    if (buffer == nullptr) {
      if (!listings.empty()) {
        pending_ = std::move(listings.front());
        listings.pop_front();
      } else {
        pending_ = Listing{static_cast<int>(pids.size()), pids, std::nullopt};
      }
      return pending_.count;
    }
    const std::size_t capacity = bufferBytes > 0 ? static_cast<std::size_t>(bufferBytes) / sizeof(std::int32_t) : 0;
    const std::size_t written = std::min(capacity, pending_.pids.size());
    for (std::size_t i = 0; i < capacity; ++i) {
      if (buffer[i] != 0) sawDirtyRecord = true;
    }
    std::copy_n(pending_.pids.begin(), written, buffer);
    return pending_.filled.value_or(static_cast<int>(written));
  }

  void prepare(std::span<const std::int32_t> list) override { prepared.emplace_back(list.begin(), list.end()); }
  void finish() override { finishedAfter.push_back(queries.size()); }
  std::optional<std::vector<std::int32_t>> forgetEnded() override {
    ++forgetEndedCalls;
    return livePids;
  }

  int bsdInfo(std::int32_t pid, BsdInfo& record) override {
    queries.push_back({QueryKind::kBsd, pid});
    checkZero(record.pbi_name, sizeof record.pbi_name);
    if (record.pbi_status != 0 || record.pbi_ppid != 0 || record.pbi_uid != 0 || record.pbi_start_tvsec != 0 ||
        record.pbi_start_tvusec != 0) {
      sawDirtyRecord = true;
    }
    const Process* process = find(pid);
    if (process == nullptr) return 0;
    if (process->bsdResult > 0 || process->fillOnFailure) record = process->bsd;
    return process->bsdResult;
  }

  int taskInfo(std::int32_t pid, TaskInfo& record) override {
    queries.push_back({QueryKind::kTask, pid});
    if (record.pti_resident_size != 0 || record.pti_threadnum != 0) sawDirtyRecord = true;
    const Process* process = find(pid);
    if (process == nullptr) return 0;
    if (process->taskResult > 0 || process->fillOnFailure) record = process->task;
    return process->taskResult;
  }

  int rusage(std::int32_t pid, RusageInfo& record) override {
    queries.push_back({QueryKind::kRusage, pid});
    if (record.ri_user_time != 0 || record.ri_system_time != 0 || record.ri_pkg_idle_wkups != 0 ||
        record.ri_interrupt_wkups != 0 || record.ri_phys_footprint != 0 || record.ri_diskio_bytesread != 0 ||
        record.ri_diskio_byteswritten != 0 || record.ri_billed_energy != 0) {
      sawDirtyRecord = true;
    }
    auto it = processes.find(pid);
    if (it == processes.end()) return -1;
    Process& process = it->second;
    if (process.rusageResult == 0) {
      if (process.rusageQueue.empty()) {
        record = process.rusage;
      } else {
        record = process.rusageQueue.front();
        process.rusageQueue.pop_front();
      }
    }
    return process.rusageResult;
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) override {
    queries.push_back({QueryKind::kPath, pid});
    pathBufferSizes.push_back(size);
    checkZero(buffer, size);
    const Process* process = find(pid);
    if (process == nullptr) return 0;
    if (process->pathResult > 0) {
      std::memcpy(buffer, process->path.data(), std::min<std::size_t>(process->path.size(), size));
    }
    return process->pathResult;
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

  void checkZero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (std::any_of(bytes, bytes + size, [](unsigned char byte) { return byte != 0; })) sawDirtyRecord = true;
  }

  Listing pending_;
};

}  // namespace pelio
