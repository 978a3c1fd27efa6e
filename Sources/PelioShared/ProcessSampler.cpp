// Takes snapshots of every process through a ProcessSource and turns cumulative counters into rates.
#include "ProcessSampler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "PelioShared/UnicodeText.h"

namespace pelio {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr double kMinimumInterval = 0.001;
// A process's counters read at no moment its record gives.
constexpr double kNoMoment = std::numeric_limits<double>::quiet_NaN();
// How far a process's start may move from one sample to the next and still be the same process's:
// the sources give it from the boot's wall-clock instant, which they re-read when the wall clock
// has drifted from it by more than 10 ms. A new process that took an ended one's PID starts later
// by at least the time the PIDs took to come round again.
constexpr double kSameStartSlack = 0.5;
// 2^64 as a double: the first value that no longer converts to an unsigned 64-bit integer.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Adds without wrapping: a sum above 2^64 - 1 stays at 2^64 - 1.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Timebase units to whole nanoseconds, truncated toward zero. A product that is not a number (a 0/0
// timebase times anything, or an infinite one times 0) gives 0; one at or above 2^64 (an x/0
// timebase included) gives 2^64 - 1, since converting it would be undefined.
std::uint64_t toNanoseconds(std::uint64_t units, double timebase) {
  const double product = static_cast<double>(units) * timebase;
  if (std::isnan(product) || product <= 0) return 0;
  if (product >= kTwoTo64) return kMaxU64;
  return static_cast<std::uint64_t>(product);
}

// A rate over the interval, or 0 when the counter went backwards.
double perSecond(std::uint64_t now, std::uint64_t old, double interval) {
  return now >= old ? static_cast<double>(now - old) / interval : 0.0;
}

// The text after the final slash, trailing slashes ignored; a path of slashes alone gives "/".
std::string_view lastPathComponent(std::string_view path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return path.empty() ? path : std::string_view("/");
  const std::string_view trimmed = path.substr(0, last + 1);
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// The name a row shows: the last part of its path, or, without a path, the process's own name
// (already decoded).
std::string_view rowName(std::string_view path, std::string_view ownName) {
  return path.empty() ? ownName : lastPathComponent(path);
}

// Bytes up to the first NUL of a fixed buffer, or the whole buffer when it holds none.
std::string_view untilNul(const char* buffer, std::size_t size) {
  const void* nul = std::memchr(buffer, '\0', size);
  return std::string_view(buffer, nul == nullptr ? size : static_cast<const char*>(nul) - buffer);
}

// True when every byte is ASCII and none is NUL, eight bytes at a time.
bool isAsciiWithoutNul(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // A high bit set, or a zero byte (whose borrow sets the high bit of its place).
    if (((word | ((word - kOnes) & ~word)) & kHighs) != 0) return false;
  }
  for (; p < end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == 0 || byte >= 0x80) return false;
  }
  return true;
}

// The parent PID as the row's signed field. A value no PID can have (above 2^31 - 1) becomes 0,
// "no known parent", rather than a negative number that means a process group to kill().
std::int32_t parentPID(std::uint32_t ppid) {
  return ppid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ? 0
                                                                                      : static_cast<std::int32_t>(ppid);
}

// The entry of pid in a table sorted by PID, or null. The search starts where the last one ended
// (hint), since the PIDs are mostly asked for in increasing order: the same or a near entry.
template <typename Value>
const Value* findByPid(const std::vector<std::pair<std::int32_t, Value>>& table, std::int32_t pid, std::size_t& hint) {
  constexpr std::size_t kNearby = 8;
  std::size_t at = hint < table.size() && table[hint].first <= pid ? hint : 0;
  const std::size_t stop = std::min(table.size(), at + kNearby);
  while (at < stop && table[at].first < pid) ++at;
  if (at == stop && at < table.size()) {
    at = static_cast<std::size_t>(
        std::lower_bound(table.begin() + static_cast<std::ptrdiff_t>(at), table.end(), pid,
                         [](const auto& entry, std::int32_t value) { return entry.first < value; }) -
        table.begin());
  }
  hint = at;
  return at < table.size() && table[at].first == pid ? &table[at].second : nullptr;
}

// Sorts a table made in listing order by PID, keeping of a PID listed more than once its last entry.
template <typename Value>
void sortByPidKeepingTheLast(std::vector<std::pair<std::int32_t, Value>>& table) {
  const auto byPid = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(table.begin(), table.end(), byPid)) std::stable_sort(table.begin(), table.end(), byPid);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i + 1 < table.size() && table[i + 1].first == table[i].first) continue;
    table[kept++] = table[i];
  }
  table.resize(kept);
}

}  // namespace

ProcessSampler::ProcessSampler(std::unique_ptr<ProcessSource> source) : source_(std::move(source)) {
  assert(source_ != nullptr && "a sampler needs a process source");
  lastTime = source_->now();
  const Timebase info = source_->timebase();
  timebase = static_cast<double>(info.numer) / static_cast<double>(info.denom);
}

std::vector<ProcessRow> ProcessSampler::sample() {
  const Date started = source_->now();
  double passInterval = 0;
  bool timed = false;
  // The rates are measured between the moments the counters were read where the source knows them:
  // a read delayed after the start (a reader that waited for a processor) would otherwise stretch
  // this interval and shorten the next, showing a steady load above and then below itself. The
  // source knows that moment by its first record (readEach() reads every counter first).
  const auto measureInterval = [&](bool read) {
    const Date now = (read ? source_->countersReadAt() : std::nullopt).value_or(started);
    passInterval = now.timeIntervalSince(lastTime);
    lastTime = now;
    // Written so that a NaN interval (a broken clock) also takes the floor instead of poisoning
    // every rate, which would make the snapshot unencodable.
    if (!(passInterval >= kMinimumInterval)) passInterval = kMinimumInterval;
    lastInterval_ = passInterval;
    timed = true;
  };

  // The room of the last sample's rows and counters is written over: the rows' texts keep theirs,
  // so that a steady sample allocates nothing for them.
  std::vector<ProcessRow> rows = std::move(spareRows_);
  spareRows_.clear();
  std::vector<std::pair<std::int32_t, Prev>> current = std::move(spareCounters_);
  spareCounters_.clear();
  current.clear();
  const std::size_t expected = previous.size() + previous.size() / 8 + 16;
  current.reserve(expected);
  rows.reserve(expected);
  access_.clear();
  access_.reserve(expected);
  std::size_t hint = 0;
  std::size_t used = 0;

  Status read = source_->readEach([&](ProcessRecord& record) {
    if (!timed) measureInterval(true);
    const std::int32_t pid = record.pid;
    // No process has such a PID; as a signal's target it would name a group or every process.
    if (pid <= 0) return;
    const BsdInfo& bsd = record.bsd;
    const bool hasTask = record.task.has_value();
    const TaskInfo task = record.task.value_or(TaskInfo{});
    const bool hasUsage = record.usage.has_value();
    // A failed usage query counts as zeros: the counters below are taken either way.
    const RusageInfo usage = record.usage.value_or(RusageInfo{});

    const std::uint64_t cpuNanoseconds =
        hasUsage ? toNanoseconds(saturatingAdd(usage.ri_user_time, usage.ri_system_time), timebase) : 0;
    const double startedSeconds =
        static_cast<double>(bsd.pbi_start_tvsec) + static_cast<double>(bsd.pbi_start_tvusec) / 1e6;
    // Taken whether or not the usage query succeeded.
    const Prev counters{cpuNanoseconds,
                        usage.ri_diskio_bytesread,
                        usage.ri_diskio_byteswritten,
                        usage.ri_billed_energy,
                        saturatingAdd(usage.ri_pkg_idle_wkups, usage.ri_interrupt_wkups),
                        startedSeconds,
                        record.countersReadAt ? record.countersReadAt->timeIntervalSinceReferenceDate : kNoMoment};
    current.emplace_back(pid, counters);

    const Prev* old = findByPid(previous, pid, hint);
    // The PID of a process that ended, taken by a new one: its counters are not the new one's.
    if (old != nullptr && !(std::fabs(startedSeconds - old->started) <= kSameStartSlack)) old = nullptr;

    ProcessRow& row = used < rows.size() ? rows[used] : rows.emplace_back();
    ++used;
    ProcessAccess& access = access_.emplace_back(ProcessAccess{bsd.pbi_ruid, bsd.pbi_uid, bsd.pbi_svuid, bsd.pbi_rgid,
                                                               bsd.pbi_gid, bsd.pbi_svgid,
                                                               (bsd.pbi_flags & kProcessDumpable) != 0,
                                                               repairUtf8(untilNul(bsd.pbi_name, sizeof bsd.pbi_name))});
    // Every field is written below, since the row may hold another process's from an earlier
    // sample.
    static_assert(aggregateMemberCount<ProcessRow>() == 19, "a new field of ProcessRow must be set for every row here");
    row.pid = pid;
    row.ppid = parentPID(bsd.pbi_ppid);
    // Copied into the row's own room where the path needs no repair, rather than moved in.
    if (record.path.size() < kPathBufferSize && isAsciiWithoutNul(record.path)) {
      row.path.assign(record.path);
    } else {
      row.path = usablePath(std::move(record.path));
    }
    // The process's own name is decoded once, for its access and its row.
    row.name.assign(rowName(row.path, access.processName));
    row.user.assign(cachedUserName(bsd.pbi_uid));
    row.uid = bsd.pbi_uid;

    row.cpu = 0;
    row.diskReadPerSec = 0;
    row.diskWritePerSec = 0;
    row.watts = 0;
    row.wakeupsPerSec = 0;
    if (old != nullptr) {
      const Prev& before = *old;
      // A source that reads one process after another read this one's counters some way into each
      // pass, by a different amount each time: over the pass's interval a steady load would show
      // above or below itself. The floor as for the pass's (a NaN, with no moment, fails it too).
      double interval = passInterval;
      if (!std::isnan(counters.countersRead) && !std::isnan(before.countersRead)) {
        interval = counters.countersRead - before.countersRead;
        if (!(interval >= kMinimumInterval)) interval = kMinimumInterval;
      }
      row.cpu = counters.cpuTime >= before.cpuTime
                    ? static_cast<double>(counters.cpuTime - before.cpuTime) / interval / 1e9 * 100
                    : 0.0;
      row.diskReadPerSec = perSecond(counters.read, before.read, interval);
      row.diskWritePerSec = perSecond(counters.write, before.write, interval);
      row.watts = counters.energy >= before.energy
                      ? static_cast<double>(counters.energy - before.energy) / interval / 1e9
                      : 0.0;
      row.wakeupsPerSec = perSecond(counters.wakeups, before.wakeups, interval);
    }

    row.memory = hasUsage ? usage.ri_phys_footprint : hasTask ? task.pti_resident_size : 0;
    row.threads = hasTask ? task.pti_threadnum : 0;
    row.noAccess = !hasUsage && !hasTask;

    row.isStopped = bsd.pbi_status == kStatusStopped;
    row.started = Date::fromTimeIntervalSince1970(startedSeconds);
    row.cpuTimeSeconds = static_cast<double>(cpuNanoseconds) / 1e9;
    if (bsd.pbi_status == kStatusStopped) {
      row.status.assign("Stopped");
    } else if (bsd.pbi_status == kStatusZombie) {
      row.status.assign("Zombie");
    } else {
      row.status.assign(row.cpu > 0.5 ? "Running" : "Sleeping");
    }
    row.isApp = false;
  });
  // A failed listing gives no rows (and every process is first seen next time).
  if (!timed) measureInterval(static_cast<bool>(read));
  rows.resize(used);

  sortByPidKeepingTheLast(current);
  spareCounters_ = std::move(previous);
  previous = std::move(current);
  return rows;
}

void ProcessSampler::recycle(std::vector<ProcessRow> rows) {
  // The larger room is kept: the next sample is most likely as large as the last.
  if (rows.capacity() > spareRows_.capacity()) spareRows_ = std::move(rows);
}

void ProcessSampler::forgetEndedProcesses() {
  Result<std::vector<std::int32_t>> live = source_->forgetEnded();
  if (!live) live = allPIDs();
  // Sized for the last sample, which may have been far larger than the next. (Assigning {} would
  // only clear it, keeping its room.)
  std::vector<ProcessAccess>().swap(access_);
  std::vector<ProcessRow>().swap(spareRows_);
  decltype(spareCounters_)().swap(spareCounters_);
  // No process listed says nothing about who has ended: a failed listing must not cost every live
  // process its next rates.
  if (live->empty()) return;
  if (!std::is_sorted(live->begin(), live->end())) std::sort(live->begin(), live->end());
  // The table is in pid order too: one pass over both tells who lives.
  const auto forEachSurvivor = [&](auto&& take) {
    auto next = live->begin();
    for (const auto& entry : previous) {
      while (next != live->end() && *next < entry.first) ++next;
      if (next != live->end() && *next == entry.first) take(entry);
    }
  };
  std::size_t remaining = 0;
  forEachSurvivor([&](const auto&) { ++remaining; });
  // Nobody ended: the table is the last sample's, sized for it.
  if (remaining == previous.size()) return;
  // A new table rather than erasing from the old one, whose room was sized for the largest sample.
  std::vector<std::pair<std::int32_t, Prev>> kept;
  kept.reserve(remaining);
  forEachSurvivor([&](const auto& entry) { kept.push_back(entry); });
  previous = std::move(kept);
}

std::vector<std::int32_t> ProcessSampler::allPIDs() {
  Result<std::vector<std::int32_t>> pids = source_->listPids();
  return pids ? std::move(*pids) : std::vector<std::int32_t>();
}

std::string ProcessSampler::path(std::int32_t pid) {
  Result<std::string_view> path = source_->executablePath(pid);
  return path ? usablePath(std::string(*path)) : std::string();
}

std::string ProcessSampler::usablePath(std::string path) {
  // Most paths are ASCII without a NUL and shorter than the limit: kept as they are, in one look.
  if (path.size() < kPathBufferSize && isAsciiWithoutNul(path)) return path;
  // No path holds a NUL: a source that gives one gives the path up to it.
  if (const std::size_t nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  // One as long as the sources' limit or longer may have been cut off: naming the process after
  // the wrong last component would be worse than falling back to its own name.
  if (path.size() >= kPathBufferSize) return std::string();
  // Most paths are well-formed: kept as they are, with no copy.
  return isValidUtf8(path) ? std::move(path) : repairUtf8(path);
}

std::string ProcessSampler::userName(std::uint32_t uid) { return cachedUserName(uid); }

const std::string& ProcessSampler::cachedUserName(std::uint32_t uid) {
  // Rows of one user often come together: the last name asked for is tried first.
  if (lastUser_ != nullptr && lastUserUid_ == uid) return *lastUser_;
  auto cached = userCache.find(uid);
  if (cached == userCache.end()) {
    std::optional<std::string> entry = source_->userName(uid);
    // An entry with an empty name names nobody; the uid's digits are more use to a reader.
    std::string name = entry && !entry->empty() ? repairUtf8(*entry) : std::to_string(uid);
    cached = userCache.emplace(uid, std::move(name)).first;
  }
  // The map's entries stay where they are while it lives and grows.
  lastUserUid_ = uid;
  lastUser_ = &cached->second;
  return cached->second;
}

std::string ProcessSampler::shortName(const BsdInfo& bsd, const std::string& path) {
  // The process's own name is decoded only when there is no path to name it after.
  const std::string own = path.empty() ? repairUtf8(untilNul(bsd.pbi_name, sizeof bsd.pbi_name)) : std::string();
  return std::string(rowName(path, own));
}

}  // namespace pelio
