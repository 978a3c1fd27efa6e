// Fuzzes how the /proc source builds a process's records from its stat, status and io texts: each
// parsed as the source parses it, then filled into the BSD, task and usage records.
//
// Byte 0, bit 0 clear: the rest holds the three texts separated by NULs (no /proc text of these
// holds one) and the records must keep what any reading keeps: a NUL-terminated name that is a
// prefix of the command name, whole characters only; threads within 0 .. 2^31 - 1; sizes that
// saturate rather than wrap; fields that no text gave left as they were. Bit 0 set: the texts are
// built as the kernel writes them from fuzzed values, page sizes and tick rates, and every field
// must come back exactly, sizes saturating.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "PelioPlatform/linux/ProcTextRecords.h"
#include "PelioShared/UnicodeText.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;
using U128 = unsigned __int128;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Products and sums are formed in 128 bits and narrowed only here. 2^52 pages of 4096 bytes make
// 2^64, which would wrap to 0 in 64 bits but comes out as kMax.
std::uint64_t saturated(U128 value) { return value > kMax ? kMax : static_cast<std::uint64_t>(value); }

// Keeps the parsed values beside the records filled from them, so that checkRecords can compare
// the two. An empty optional means its text was refused or never reached.
struct Records {
  pelio::BsdInfo bsd;
  pelio::TaskInfo task;
  pelio::RusageInfo usage;
  std::optional<platform::ProcStat> stat;
  std::optional<platform::ProcStatus> status;
  std::optional<platform::ProcIo> io;
};

// As the source goes: stat first, then status, then io.
Records build(std::string_view stat, std::string_view status, std::string_view io, const platform::PassContext& context) {
  Records r;
  r.stat = platform::parseProcStat(stat);
  // A refused stat ends the build, so status and io stay empty however good their texts are.
  if (!r.stat) return r;
  platform::fillFromStat(*r.stat, context, r.bsd, r.task, r.usage);
  r.status = platform::parseProcStatus(status);
  if (!r.status) return r;
  platform::fillFromStatus(*r.status, r.bsd, r.usage);
  r.io = platform::parseProcIo(io);
  // Takes the optional itself, so it is called even when io did not parse; stat and status are
  // dereferenced only once known to hold a value.
  platform::fillFromIo(r.io, r.usage);
  return r;
}

// Compares the records with the parsed values, not with the texts: a misread field is caught only
// in generatedTexts, which knows what it wrote.
void checkRecords(const Records& r, const platform::PassContext& context) {
  if (!r.stat) return;
  // The bounded scan gives the full buffer size when no NUL is found, which the next check then
  // reports without reading past the array.
  const std::string_view name(r.bsd.pbi_name, strnlen(r.bsd.pbi_name, sizeof r.bsd.pbi_name));
  check(name.size() < sizeof r.bsd.pbi_name, "the name is NUL-terminated");
  check(std::string_view(r.stat->comm).substr(0, name.size()) == name, "the name is a prefix of the command name");
  // With a 32-byte buffer, a three-byte character starting at offset 29 would leave no room for
  // the NUL, so the name must stop at 29 bytes. A command name that is not UTF-8 itself need only
  // pass the prefix check.
  if (pelio::isValidUtf8(r.stat->comm) && r.stat->comm.find('\0') == std::string::npos) {
    check(pelio::isValidUtf8(name), "a UTF-8 command name is cut at a character boundary");
  }
  check(r.task.pti_threadnum == std::clamp<std::int64_t>(r.stat->numThreads, 0, INT32_MAX), "threads, clamped");
  // Negative page counts become 0 before the cast; otherwise -1 would turn into 2^64 - 1 pages and
  // the expected size would saturate.
  check(r.task.pti_resident_size ==
            saturated(U128{static_cast<std::uint64_t>(std::max<std::int64_t>(r.stat->rssPages, 0))} * context.pageSize),
        "resident bytes: pages times the page size, saturating");
  check(r.bsd.pbi_ppid == r.stat->ppid, "the parent");
  check(r.bsd.pbi_start_tvusec < 1'000'000, "start microseconds within a second");
  if (!r.status) {
    check(r.bsd.pbi_uid == 0 && r.usage.ri_phys_footprint == 0, "no status, no owner or footprint");
    return;
  }
  check(r.bsd.pbi_uid == r.status->effectiveUid && r.bsd.pbi_ruid == r.status->realUid &&
            r.bsd.pbi_svuid == r.status->savedUid && r.bsd.pbi_gid == r.status->effectiveGid,
        "the owner's ids");
  // The first operand is widened before the addition, since two 64-bit KiB counts can already pass
  // 2^64 when summed.
  check(r.usage.ri_phys_footprint == saturated((U128{r.status->rssAnonKiB} + r.status->vmSwapKiB) * 1024),
        "private memory: anonymous and swapped out, saturating");
  check(r.io.has_value() || (r.usage.ri_diskio_bytesread == 0 && r.usage.ri_diskio_byteswritten == 0),
        "no io, no disk bytes");
}

void rawTexts(std::string_view rest) {
  const std::size_t first = rest.find('\0');
  const std::string_view stat = rest.substr(0, first);
  // Without the npos test, first + 1 would wrap to 0 and the stat text would be taken again as the
  // status.
  std::string_view after = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
  const std::size_t second = after.find('\0');
  const std::string_view status = after.substr(0, second);
  const std::string_view io = second == std::string_view::npos ? std::string_view() : after.substr(second + 1);
  const platform::PassContext context{1'700'000'000'000'000'000, 4096, 100};
  checkRecords(build(stat, status, io, context), context);
}

// The order of the draws is the input format: adding or moving one gives saved inputs another
// meaning.
void generatedTexts(FuzzedDataProvider& input) {
  static constexpr std::uint64_t kPages[] = {4096, 16384, 65536};
  static constexpr std::uint64_t kTicks[] = {100, 250, 1000};
  platform::PassContext context;
  context.bootNanoseconds = input.ConsumeIntegral<std::int64_t>();
  context.pageSize = kPages[input.ConsumeIntegralInRange<int>(0, 2)];
  context.ticksPerSecond = kTicks[input.ConsumeIntegralInRange<int>(0, 2)];
  // Up to 64 bytes, so that names both shorter and longer than pbi_name occur.
  std::string comm = input.ConsumeRandomLengthString(64);
  // A NUL would end the name early in the comparisons below. The ')' put in its place tests where
  // the parser ends the name: in "4242 (a) R) S", only the last one closes it.
  std::replace(comm.begin(), comm.end(), '\0', ')');
  const char state = "RSDZTtXIP"[input.ConsumeIntegralInRange<int>(0, 8)];
  const auto ppid = input.ConsumeIntegralInRange<std::int32_t>(0, std::numeric_limits<std::int32_t>::max());
  const auto utime = input.ConsumeIntegral<std::uint64_t>();
  const auto threads = input.ConsumeIntegral<std::int64_t>();
  const auto rss = input.ConsumeIntegral<std::int64_t>();
  const auto uid = input.ConsumeIntegral<std::uint32_t>();
  const auto anon = input.ConsumeIntegral<std::uint64_t>();
  const auto swap = input.ConsumeIntegral<std::uint64_t>();
  const bool ioReadable = input.ConsumeBool();  // only for one who may trace the process
  const auto readBytes = input.ConsumeIntegral<std::uint64_t>();
  // Fields are found by position: utime is the 14th, threads the 20th and rss the 24th. The fixed
  // 7 after utime is system time, so mixing up the two shows in the user time check.
  const std::string stat = "4242 (" + comm + ") " + state + " " + std::to_string(ppid) + " 4242 4242 0 -1 4194560 " +
                           "1523 0 0 0 " + std::to_string(utime) + " 7 0 0 20 0 " + std::to_string(threads) + " 0 " +
                           "12345 9764864 " + std::to_string(rss) +
                           " 18446744073709551615 94358 94360 140727 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  std::string escaped;
  // The status text escapes newlines and backslashes while stat holds the name raw. Unescaped, a
  // name holding "\nUid:" would start a line of its own.
  for (char c : comm) escaped += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string status = "Name:\t" + escaped + "\nState:\t" + state + " (x)\nPid:\t4242\nPPid:\t" +
                             std::to_string(ppid) + "\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                             std::to_string(uid) + "\t" + std::to_string(uid) + "\nGid:\t5\t5\t5\t5\nGroups:\t\n" +
                             "VmRSS:\t 9536 kB\nRssAnon:\t" + std::to_string(anon) + " kB\nVmSwap:\t" +
                             std::to_string(swap) + " kB\nThreads:\t1\n";
  const std::string io = ioReadable ? "rchar: 1\nwchar: 2\nread_bytes: " + std::to_string(readBytes) +
                                          "\nwrite_bytes: 9\ncancelled_write_bytes: 0\n"
                                    : "";
  const Records r = build(stat, status, io, context);
  // checkRecords returns early without a stat, so a refused text would otherwise pass unnoticed.
  check(r.stat && r.status, "kernel-shaped stat and status read");
  checkRecords(r, context);
  // Reads pbi_name up to its NUL with no bound, so it must follow checkRecords, which has
  // established that there is one.
  check(std::string_view(r.bsd.pbi_name) == std::string_view(comm).substr(0, std::string_view(r.bsd.pbi_name).size()),
        "the name as the kernel keeps it");
  if (comm.size() < sizeof r.bsd.pbi_name) check(std::string_view(r.bsd.pbi_name) == comm, "a name that fits, whole");
  check(r.bsd.pbi_uid == uid && r.bsd.pbi_rgid == 5, "uid and gid");
  check(r.usage.ri_user_time == platform::ticksToNanoseconds(utime, context.ticksPerSecond), "user time from ticks");
  check(r.usage.ri_diskio_bytesread == (ioReadable ? readBytes : 0), "read bytes, 0 when io is unreadable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    rawTexts(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    FuzzedDataProvider input(data + 1, size - 1);
    generatedTexts(input);
  }
  return 0;
}
