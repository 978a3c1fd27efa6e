// Parses the text of /proc files into the fields the process source uses.
#include "PelioPlatform/linux/ProcParsers.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace pelio::platform {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Splits whitespace-separated fields off the front of a text, one at a time.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : rest_(text) {}

  // The next field, or none at the end of the text.
  std::optional<std::string_view> next() {
    std::size_t i = 0;
    while (i < rest_.size() && isSpace(rest_[i])) ++i;
    if (i == rest_.size()) return std::nullopt;
    std::size_t end = i;
    while (end < rest_.size() && !isSpace(rest_[end])) ++end;
    const std::string_view field = rest_.substr(i, end - i);
    rest_.remove_prefix(end);
    return field;
  }

  // Skips n fields; false when the text ends first.
  bool skip(int n) {
    for (int i = 0; i < n; ++i) {
      if (!next()) return false;
    }
    return true;
  }

 private:
  std::string_view rest_;
};

// The whole field as a number of type T; none when it holds anything else or does not fit.
template <typename T>
std::optional<T> toNumber(std::optional<std::string_view> field) {
  if (!field || field->empty()) return std::nullopt;
  T value{};
  const char* first = field->data();
  const char* last = first + field->size();
  // from_chars takes no '+'; the kernel writes none, so a '+' is malformed text anyway.
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

// The value of a "Key:<blanks>value..." line of a key-value file, without its line end; none when no
// line starts with key.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.size() > key.size() && line.substr(0, key.size()) == key) return line.substr(key.size());
    start = end + 1;
  }
  return std::nullopt;
}

// A "Key: N kB" value of /proc/PID/status in KiB: 0 when the line is absent, none when it is malformed.
std::optional<std::uint64_t> kibValue(std::string_view text, std::string_view key) {
  const auto value = lineValue(text, key);
  if (!value) return std::uint64_t{0};
  FieldReader fields(*value);
  const auto number = toNumber<std::uint64_t>(fields.next());
  if (!number || fields.next() != std::string_view("kB")) return std::nullopt;
  return number;
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxU64 / a) return kMaxU64;
  return a * b;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the name is the one field that may hold blanks and parentheses,
  // and nothing after it can hold a ')', so it ends at the last one.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));

  // Field numbers below are those of proc(5), counting pid as 1 and comm as 2.
  FieldReader fields(text.substr(close + 1));
  const auto state = fields.next();  // 3
  if (!state || state->size() != 1) return std::nullopt;
  stat.state = (*state)[0];
  const auto ppid = toNumber<std::int32_t>(fields.next());  // 4
  if (!ppid || *ppid < 0) return std::nullopt;
  stat.ppid = static_cast<std::uint32_t>(*ppid);
  if (!fields.skip(9)) return std::nullopt;  // 5 pgrp .. 13 cmajflt
  const auto utime = toNumber<std::uint64_t>(fields.next());  // 14
  const auto stime = toNumber<std::uint64_t>(fields.next());  // 15
  if (!utime || !stime) return std::nullopt;
  stat.utimeTicks = *utime;
  stat.stimeTicks = *stime;
  if (!fields.skip(4)) return std::nullopt;  // 16 cutime .. 19 nice
  const auto threads = toNumber<std::int64_t>(fields.next());  // 20
  if (!threads || !fields.skip(1)) return std::nullopt;      // 21 itrealvalue
  const auto start = toNumber<std::uint64_t>(fields.next());   // 22
  if (!start || !fields.skip(1)) return std::nullopt;          // 23 vsize
  const auto rss = toNumber<std::int64_t>(fields.next());      // 24
  if (!rss || !fields.skip(1)) return std::nullopt;            // 25 rsslim
  const auto startCode = toNumber<std::uint64_t>(fields.next());   // 26
  const auto endCode = toNumber<std::uint64_t>(fields.next());     // 27
  const auto startStack = toNumber<std::uint64_t>(fields.next());  // 28
  if (!startCode || !endCode || !startStack) return std::nullopt;
  stat.startCode = *startCode;
  stat.endCode = *endCode;
  stat.startStack = *startStack;
  stat.numThreads = *threads;
  stat.startTimeTicks = *start;
  stat.rssPages = *rss;
  return stat;
}

std::optional<ProcStatm> parseProcStatm(std::string_view text) {
  FieldReader fields(text);
  if (!toNumber<std::uint64_t>(fields.next())) return std::nullopt;  // size
  const auto resident = toNumber<std::uint64_t>(fields.next());
  const auto shared = toNumber<std::uint64_t>(fields.next());
  if (!resident || !shared) return std::nullopt;
  return ProcStatm{*resident, *shared};
}

std::optional<ProcStatus> parseProcStatus(std::string_view text) {
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  const auto uids = parseProcUids(text);
  // The Gid: line has the same form.
  const auto gidLine = lineValue(text, "Gid:");
  if (!uids || !gidLine) return std::nullopt;
  FieldReader gids(*gidLine);
  const auto realGid = toNumber<std::uint32_t>(gids.next());
  const auto effectiveGid = toNumber<std::uint32_t>(gids.next());
  const auto savedGid = toNumber<std::uint32_t>(gids.next());
  if (!realGid || !effectiveGid || !savedGid) return std::nullopt;
  const auto anon = kibValue(text, "RssAnon:");
  const auto swap = kibValue(text, "VmSwap:");
  if (!anon || !swap) return std::nullopt;
  ProcStatus status;
  status.effectiveUid = uids->effective;
  status.realUid = uids->real;
  status.savedUid = uids->saved;
  status.effectiveGid = *effectiveGid;
  status.realGid = *realGid;
  status.savedGid = *savedGid;
  status.rssAnonKiB = *anon;
  status.vmSwapKiB = *swap;
  return status;
}

std::optional<ProcessCounts> parseLoadavgCounts(std::string_view text) {
  FieldReader fields(text);
  if (!fields.skip(3)) return std::nullopt;
  const auto tasks = fields.next();
  const auto last = fields.next();
  if (!tasks || !last) return std::nullopt;
  const std::size_t slash = tasks->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto running = toNumber<std::uint64_t>(tasks->substr(0, slash));
  const auto threads = toNumber<std::uint64_t>(tasks->substr(slash + 1));
  const auto lastPid = toNumber<std::int64_t>(*last);
  if (!running || !threads || !lastPid || *lastPid < 0) return std::nullopt;
  return ProcessCounts{*threads, *lastPid};
}

ProcMountOptions parseProcSuperOptions(std::string_view rest) {
  ProcMountOptions options;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view option = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (option.starts_with("hidepid=")) {
      const std::string_view value = option.substr(8);
      if (value == "0" || value == "off") {
        options.hidePid = HidePid::off;
      } else if (value == "1" || value == "noaccess") {
        options.hidePid = HidePid::noAccess;
      } else if (value == "4" || value == "ptraceable") {
        options.hidePid = HidePid::notPtraceable;
      } else {
        options.hidePid = HidePid::invisible;
      }
    } else if (option.starts_with("gid=")) {
      options.gid = toNumber<std::uint32_t>(option.substr(4));
    }
  }
  return options;
}

std::optional<ProcMountOptions> parseProcMountOptions(std::string_view mountinfo) {
  std::optional<ProcMountOptions> found;
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(start, end - start);
    start = end + 1;
    // "36 25 0:22 / /proc rw,nosuid - proc proc rw,hidepid=invisible,gid=27"
    FieldReader fields(line);
    if (!fields.skip(4)) continue;
    if (fields.next() != std::string_view("/proc")) continue;
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    FieldReader tail(line.substr(separator + 3));
    if (tail.next() != std::string_view("proc") || !tail.next()) continue;
    found = parseProcSuperOptions(tail.next().value_or(std::string_view()));
  }
  return found;
}

std::optional<ProcGroups> parseProcGroups(std::string_view text) {
  const auto gidLine = lineValue(text, "Gid:");
  const auto groupsLine = lineValue(text, "Groups:");
  if (!gidLine || !groupsLine) return std::nullopt;
  FieldReader gids(*gidLine);
  const auto real = toNumber<std::uint32_t>(gids.next());
  if (!real) return std::nullopt;
  ProcGroups groups{*real, {}};
  FieldReader fields(*groupsLine);
  while (const auto field = fields.next()) {
    const auto gid = toNumber<std::uint32_t>(field);
    if (!gid) return std::nullopt;
    groups.groups.push_back(*gid);
  }
  return groups;
}

std::optional<ProcUids> parseProcUids(std::string_view text) {
  const auto uidLine = lineValue(text, "Uid:");
  if (!uidLine) return std::nullopt;
  FieldReader uids(*uidLine);
  const auto real = toNumber<std::uint32_t>(uids.next());
  const auto effective = toNumber<std::uint32_t>(uids.next());
  const auto saved = toNumber<std::uint32_t>(uids.next());
  if (!real || !effective || !saved) return std::nullopt;
  return ProcUids{*real, *effective, *saved};
}

std::optional<ProcIo> parseProcIo(std::string_view text) {
  const auto read = lineValue(text, "read_bytes:");
  const auto write = lineValue(text, "write_bytes:");
  if (!read || !write) return std::nullopt;
  FieldReader readField(*read);
  FieldReader writeField(*write);
  const auto readBytes = toNumber<std::uint64_t>(readField.next());
  const auto writeBytes = toNumber<std::uint64_t>(writeField.next());
  if (!readBytes || !writeBytes || readField.next() || writeField.next()) return std::nullopt;
  return ProcIo{*readBytes, *writeBytes};
}

std::uint64_t ticksToNanoseconds(std::uint64_t ticks, std::uint64_t ticksPerSecond) {
  if (ticksPerSecond == 0) return 0;
  // Whole seconds and the remainder apart, so that the product cannot wrap before it saturates.
  const std::uint64_t whole = saturatingMultiply(ticks / ticksPerSecond, kNanosecondsPerSecond);
  const std::uint64_t part = (ticks % ticksPerSecond) * kNanosecondsPerSecond / ticksPerSecond;
  return saturatingAdd(whole, part);
}

std::int64_t steadyBootInstant(std::optional<std::int64_t> kept, std::int64_t reading) {
  if (!kept) return reading;
  // Compared without overflow: both are instants of this machine's clocks.
  const std::int64_t apart = reading > *kept ? reading - *kept : *kept - reading;
  return apart <= kBootInstantSlackNanoseconds ? *kept : reading;
}

WallTime startTimeFromTicks(std::int64_t bootNanoseconds, std::uint64_t ticks, std::uint64_t ticksPerSecond) {
  const std::uint64_t sinceBoot = ticksToNanoseconds(ticks, ticksPerSecond);
  std::uint64_t total = 0;
  if (bootNanoseconds >= 0) {
    total = saturatingAdd(static_cast<std::uint64_t>(bootNanoseconds), sinceBoot);
  } else {
    // The wall clock stands before the boot: count from 1970 at the earliest.
    const std::uint64_t before = 0 - static_cast<std::uint64_t>(bootNanoseconds);
    total = sinceBoot > before ? sinceBoot - before : 0;
  }
  return WallTime{total / kNanosecondsPerSecond, total % kNanosecondsPerSecond / 1000};
}

void copyName(std::string_view name, char* buffer, std::size_t size) {
  if (size == 0) return;
  std::size_t length = name.size();
  if (length > size - 1) {
    length = size - 1;
    // Back over continuation bytes so that no character is cut in half.
    std::size_t cut = length;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    if (cut > 0 || (static_cast<unsigned char>(name[0]) & 0xC0) != 0x80) length = cut;
  }
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
}

std::optional<std::int32_t> parsePidEntry(std::string_view name) {
  if (name.empty() || name[0] < '1' || name[0] > '9') return std::nullopt;
  const auto pid = toNumber<std::int32_t>(name);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::string executablePathFromLink(std::string_view link) {
  constexpr std::string_view kDeletedMark = " (deleted)";
  const bool deleted = link.ends_with(kDeletedMark);
  if (deleted) link.remove_suffix(kDeletedMark.size());
  // Pipes, sockets and anonymous inodes read as "type:[inode]", never as an absolute path.
  if (!link.starts_with('/')) return {};
  if (deleted) {
    // memfd_create's files live at the root of a mount no process can reach, named "memfd:NAME".
    if (link.starts_with("/memfd:")) return {};
    // An O_TMPFILE file is named "#INODE" in the directory it was made in, and never linked there.
    const std::string_view last = link.substr(link.rfind('/') + 1);
    if (last.size() > 1 && last[0] == '#' &&
        last.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      return {};
    }
  }
  return std::string(link);
}

}  // namespace pelio::platform
