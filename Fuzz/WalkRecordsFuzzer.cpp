// Fuzzes what the kernel walk's process source does with a walk's records: their order by pid and
// the BSD record of each, whose command name is its process's own choosing.
//
// Byte 0, bit 0 clear: the rest is taken whole as an array of records, as the map would hold
// them. Bit 0 set: records are built with pids in the shapes a walk gives (ascending runs where the
// numbers wrapped, duplicates, pids outside the namespace) and fuzzed names and fields. Either way
// the order must be strictly ascending, hold exactly the positive pids given, each with its first
// record, and each record kept must give a BSD record with its name whole and NUL-terminated.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "PelioPlatform/linux/WalkRecords.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;
// The seeds hold records of this size, packed.
static_assert(sizeof(pelio_walk_record) == 160);

std::vector<pelio_walk_record> rawRecords(const std::uint8_t* data, std::size_t size) {
  std::vector<pelio_walk_record> records(size / sizeof(pelio_walk_record));
  if (!records.empty()) std::memcpy(records.data(), data, records.size() * sizeof(pelio_walk_record));
  return records;
}

std::vector<pelio_walk_record> builtRecords(FuzzedDataProvider& input) {
  std::vector<pelio_walk_record> records(input.ConsumeIntegralInRange<std::size_t>(0, 2000));
  std::int32_t pid = input.ConsumeIntegralInRange<std::int32_t>(1, 4194304);
  for (std::size_t i = 0; i < records.size(); ++i) {
    pelio_walk_record& r = records[i];
    switch (input.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:  // the numbers wrapped around
        pid = input.ConsumeIntegralInRange<std::int32_t>(1, 300);
        break;
      case 1:  // listed again
        pid = i > 0 ? records[input.ConsumeIntegralInRange<std::size_t>(0, i - 1)].tgid : pid;
        break;
      case 2:  // outside the reader's namespace, or anything at all
        pid = input.ConsumeIntegral<std::int32_t>();
        break;
      default:  // the next process made
        pid = pid >= INT32_MAX - 64 ? 1 : pid + input.ConsumeIntegralInRange<std::int32_t>(1, 64);
        break;
    }
    r.tgid = pid;
    r.ppid = input.ConsumeIntegralInRange<std::int32_t>(-1, 4194304);
    r.state = input.ConsumeIntegral<std::uint32_t>();
    r.uid = input.ConsumeIntegral<std::uint32_t>();
    r.euid = input.ConsumeIntegral<std::uint32_t>();
    r.dumpable = input.ConsumeBool();
    r.start_boottime_ns = input.ConsumeIntegral<std::uint64_t>();
    // Any bytes, NUL or not: the kernel ends a shorter name with one, the record's room ends a
    // full one.
    const std::string name = input.ConsumeBytesAsString(sizeof r.comm);
    std::memcpy(r.comm, name.data(), name.size());
  }
  return records;
}

void checkRecords(const std::vector<pelio_walk_record>& records, std::int64_t boot, std::uint64_t ticksPerSecond) {
  std::vector<platform::WalkEntry> entries;
  entries.reserve(records.size());
  std::map<std::int32_t, std::uint32_t> firstRecord;  // of each positive pid
  for (std::size_t i = 0; i < records.size(); ++i) {
    entries.push_back({records[i].tgid, static_cast<std::uint32_t>(i)});
    if (records[i].tgid > 0) firstRecord.emplace(records[i].tgid, static_cast<std::uint32_t>(i));
  }
  platform::orderWalkEntries(entries);

  check(entries.size() == firstRecord.size(), "one entry for each positive pid");
  auto expected = firstRecord.begin();
  for (std::size_t i = 0; i < entries.size(); ++i, ++expected) {
    check(i == 0 || entries[i - 1].pid < entries[i].pid, "entries strictly ascending by pid");
    check(entries[i].pid == expected->first, "exactly the pids of the walk");
    check(entries[i].record == expected->second, "the first record the walk wrote of the pid");
  }

  for (const platform::WalkEntry& entry : entries) {
    const pelio_walk_record& record = records[entry.record];
    pelio::BsdInfo bsd;
    platform::walkBsdInfo(record, boot, ticksPerSecond, bsd);
    const std::string_view comm(record.comm, strnlen(record.comm, sizeof record.comm));
    check(std::memchr(bsd.pbi_name, '\0', sizeof bsd.pbi_name) != nullptr, "the name is NUL-terminated");
    check(std::string_view(bsd.pbi_name) == comm, "the name whole, up to its first NUL");
    check(bsd.pbi_ppid == static_cast<std::uint32_t>(std::max(record.ppid, 0)), "a parent outside is 0");
    check(bsd.pbi_uid == record.euid && bsd.pbi_ruid == record.uid, "the owner");
    check(bsd.pbi_flags == (record.dumpable != 0 ? pelio::kProcessDumpable : 0u), "dumpable");
    check(bsd.pbi_start_tvusec < 1'000'000, "start microseconds within a second");
    const char letter = platform::walkStateLetter(record);
    check(letter == 'R' || letter == 'S' || letter == 'T' || letter == 'Z', "a state letter /proc shows");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    checkRecords(rawRecords(data + 1, size - 1), 1'700'000'000'000'000'000, 100);
    return 0;
  }
  FuzzedDataProvider input(data + 1, size - 1);
  const auto boot = input.ConsumeIntegral<std::int64_t>();
  // Rates sysconf may give: 100 on every Linux of today, others seen on older ones.
  static constexpr std::uint64_t kRates[] = {100, 250, 300, 1000, 1, 1'000'000'000};
  const std::uint64_t rate = kRates[input.ConsumeIntegralInRange<std::size_t>(0, 5)];
  const auto records = builtRecords(input);
  checkRecords(records, boot, rate);
  return 0;
}
