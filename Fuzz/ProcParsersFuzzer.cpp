// Fuzzes the /proc text parsers and the tick arithmetic; the first byte picks what is exercised.
//
// Modes 0-3 hand the rest of the input to one parser as raw text. Modes 4-7 build the text the
// kernel would write from fuzzed field values (a stat name holding ') (' and newlines included)
// and require the parser to give back exactly those values. Mode 8 checks PID entry names against a
// plain reading, mode 9 the name copy, mode 10 the tick arithmetic against 128-bit arithmetic.
// Mode 11 hands raw text to the pidfd fdinfo reader and mode 12 gives it the kernel's form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "PelioPlatform/linux/PeerIdentity.h"
#include "PelioPlatform/linux/ProcParsers.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;

void rawText(std::uint8_t mode, std::string_view text) {
  switch (mode) {
    case 0:
      if (auto stat = platform::parseProcStat(text)) {
        check(stat->state != ' ' && stat->state != '\n' && stat->state != '\t', "the state is a letter, not a blank");
        check(text.find(stat->comm) != std::string_view::npos, "the name is taken from the text");
        check(stat->ppid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()),
              "a parent PID fits a pid_t");
      }
      break;
    case 1:
      (void)platform::parseProcStatm(text);
      break;
    case 2:
      (void)platform::parseProcStatus(text);
      break;
    case 3:
      (void)platform::parseProcIo(text);
      break;
  }
}

// A name the kernel could hold: up to 64 bytes of anything but NUL.
std::string fuzzedName(FuzzedDataProvider& input) {
  std::string name = input.ConsumeRandomLengthString(64);
  for (char& c : name) {
    if (c == '\0') c = ')';
  }
  return name;
}

void generatedStat(FuzzedDataProvider& input) {
  const std::string comm = fuzzedName(input);
  const char state = "RSDZTtXxKWPI"[input.ConsumeIntegralInRange<int>(0, 11)];
  const auto ppid = input.ConsumeIntegralInRange<std::int32_t>(0, std::numeric_limits<std::int32_t>::max());
  const auto utime = input.ConsumeIntegral<std::uint64_t>();
  const auto stime = input.ConsumeIntegral<std::uint64_t>();
  const auto threads = input.ConsumeIntegral<std::int64_t>();
  const auto start = input.ConsumeIntegral<std::uint64_t>();
  const auto rss = input.ConsumeIntegral<std::int64_t>();
  const auto nice = input.ConsumeIntegralInRange<int>(-20, 19);
  // Fields as proc(5) numbers them: pid (comm) state ppid pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice num_threads itrealvalue
  // starttime vsize rss rsslim ... and the rest, which the parser does not read.
  std::string text = "4242 (" + comm + ") " + state + " " + std::to_string(ppid) + " 4242 4242 34816 4242 " +
                     "4194560 1523 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) + " 0 0 " +
                     std::to_string(20 + nice) + " " + std::to_string(nice) + " " + std::to_string(threads) +
                     " 0 " + std::to_string(start) + " 9764864 " + std::to_string(rss) +
                     " 18446744073709551615 94358 94360 140727 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  auto stat = platform::parseProcStat(text);
  check(stat.has_value(), "a stat line as the kernel writes it parses");
  check(stat->comm == comm, "the name comes back whole, parentheses and blanks included");
  check(stat->state == state, "state");
  check(stat->ppid == static_cast<std::uint32_t>(ppid), "ppid");
  check(stat->utimeTicks == utime && stat->stimeTicks == stime, "utime and stime");
  check(stat->numThreads == threads, "num_threads");
  check(stat->startTimeTicks == start, "starttime");
  check(stat->rssPages == rss, "rss");
}

void rawFdinfo(std::string_view text) {
  if (auto pid = platform::parseFdinfoPid(text)) {
    check(*pid >= -1, "a pidfd names a pid, or -1 once its process has ended");
    check(text.find("Pid:") != std::string_view::npos, "the pid comes from a Pid: line");
  }
}

// /proc/self/fdinfo/N of a pidfd: the pid, -1 for a process that has ended.
void generatedFdinfo(FuzzedDataProvider& input) {
  const auto pid = input.ConsumeIntegralInRange<std::int32_t>(-1, std::numeric_limits<std::int32_t>::max());
  const auto inner = input.ConsumeIntegralInRange<std::int32_t>(1, 4194304);
  std::string text = "pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t" + std::to_string(input.ConsumeIntegral<std::uint32_t>()) +
                     "\nPid:\t" + std::to_string(pid) + "\n";
  if (pid > 0) text += "NSpid:\t" + std::to_string(pid) + "\t" + std::to_string(inner) + "\n";
  auto parsed = platform::parseFdinfoPid(text);
  check(parsed.has_value() && *parsed == pid, "the Pid: line of a pidfd's fdinfo");
}

void generatedStatm(FuzzedDataProvider& input) {
  const auto size = input.ConsumeIntegral<std::uint64_t>();
  const auto resident = input.ConsumeIntegral<std::uint64_t>();
  const auto shared = input.ConsumeIntegral<std::uint64_t>();
  std::string text = std::to_string(size) + " " + std::to_string(resident) + " " + std::to_string(shared) +
                     " 2 0 1450 0\n";
  auto statm = platform::parseProcStatm(text);
  check(statm.has_value(), "a statm line as the kernel writes it parses");
  check(statm->residentPages == resident && statm->sharedPages == shared, "resident and shared pages");
}

void generatedStatus(FuzzedDataProvider& input) {
  const auto realUid = input.ConsumeIntegral<std::uint32_t>();
  const auto effectiveUid = input.ConsumeIntegral<std::uint32_t>();
  const bool userProcess = input.ConsumeBool();  // kernel threads and zombies have no memory lines
  const auto anon = input.ConsumeIntegral<std::uint64_t>();
  const auto swap = input.ConsumeIntegral<std::uint64_t>();
  // The kernel escapes a name's newlines and backslashes in this file, so the Name: line stays one line.
  std::string name;
  for (char c : fuzzedName(input)) {
    if (c == '\n') name += "\\n";
    else if (c == '\\') name += "\\\\";
    else name += c;
  }
  std::string text = "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nNgid:\t0\n" +
                     "Pid:\t4242\nPPid:\t1\nTracerPid:\t0\nUid:\t" + std::to_string(realUid) + "\t" +
                     std::to_string(effectiveUid) + "\t" + std::to_string(effectiveUid) + "\t" +
                     std::to_string(effectiveUid) + "\nGid:\t0\t0\t0\t0\nFDSize:\t64\nGroups:\t \n";
  if (userProcess) {
    text += "VmPeak:\t   23084 kB\nVmRSS:\t    9536 kB\nRssAnon:\t" + std::to_string(anon) +
            " kB\nRssFile:\t    5884 kB\nVmSwap:\t" + std::to_string(swap) + " kB\n";
  }
  text += "Threads:\t1\nSigQ:\t0/63457\nvoluntary_ctxt_switches:\t12\nnonvoluntary_ctxt_switches:\t3\n";
  auto status = platform::parseProcStatus(text);
  check(status.has_value(), "a status text as the kernel writes it parses");
  check(status->effectiveUid == effectiveUid, "the effective uid is the second Uid: field");
  check(status->rssAnonKiB == (userProcess ? anon : 0), "RssAnon, 0 when absent");
  check(status->vmSwapKiB == (userProcess ? swap : 0), "VmSwap, 0 when absent");
}

void generatedIo(FuzzedDataProvider& input) {
  const auto readBytes = input.ConsumeIntegral<std::uint64_t>();
  const auto writeBytes = input.ConsumeIntegral<std::uint64_t>();
  std::string text = "rchar: 4096\nwchar: 1024\nsyscr: 12\nsyscw: 3\nread_bytes: " + std::to_string(readBytes) +
                     "\nwrite_bytes: " + std::to_string(writeBytes) + "\ncancelled_write_bytes: 0\n";
  auto io = platform::parseProcIo(text);
  check(io.has_value(), "an io text as the kernel writes it parses");
  check(io->readBytes == readBytes && io->writeBytes == writeBytes, "read_bytes and write_bytes");
}

void pidEntry(std::string_view name) {
  // Decimal digits only, no leading zero, 1 .. 2^31 - 1.
  bool expected = !name.empty() && name.size() <= 10 && name[0] >= '1' && name[0] <= '9';
  std::uint64_t value = 0;
  for (char c : name) {
    if (!expected) break;
    if (c < '0' || c > '9') expected = false;
    else value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  expected = expected && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  auto pid = platform::parsePidEntry(name);
  check(pid.has_value() == expected, "a PID entry is decimal digits without a leading zero, 1 to 2^31 - 1");
  if (pid) check(static_cast<std::uint64_t>(*pid) == value, "the PID entry's value");
}

// Only the byte structure matters here: a lead byte followed by its continuation bytes.
bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (lead < 0x80) extra = 0;
    else if ((lead & 0xE0) == 0xC0) extra = 1;
    else if ((lead & 0xF0) == 0xE0) extra = 2;
    else if ((lead & 0xF8) == 0xF0) extra = 3;
    else return false;
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

void nameCopy(FuzzedDataProvider& input) {
  const auto size = input.ConsumeIntegralInRange<std::size_t>(1, 80);
  const std::string name = input.ConsumeRemainingBytesAsString();
  // Guard bytes on both sides catch a write past either end.
  std::string buffer(size + 2, '\x5a');
  platform::copyName(name, buffer.data() + 1, size);
  check(buffer.front() == '\x5a' && buffer.back() == '\x5a', "the copy stays inside its buffer");
  const std::string_view copied(buffer.data() + 1);
  check(copied.size() < size, "the copy ends with a NUL inside the buffer");
  check(name.compare(0, copied.size(), copied) == 0, "the copy is a prefix of the name");
  if (name.size() < size && name.find('\0') == std::string::npos) check(copied == name, "a name that fits is copied whole");
  if (isValidUtf8(name) && name.find('\0') == std::string::npos) {
    check(isValidUtf8(copied), "a valid UTF-8 name is cut at a character boundary");
    check(copied.size() + 4 > size - 1 || copied == name, "at most one character is dropped at the cut");
  }
}

void tickArithmetic(FuzzedDataProvider& input) {
  const auto ticks = input.ConsumeIntegral<std::uint64_t>();
  // Real tick rates are small (USER_HZ is 100); up to 2^32 keeps the check about the arithmetic
  // rather than about rates no kernel reports.
  const auto perSecond = input.ConsumeIntegralInRange<std::uint64_t>(0, std::uint64_t{1} << 32);
  const auto boot = input.ConsumeIntegral<std::int64_t>();
  using U128 = unsigned __int128;
  using I128 = __int128;
  const U128 max64 = std::numeric_limits<std::uint64_t>::max();

  const U128 exact = perSecond == 0 ? 0 : U128{ticks} * 1'000'000'000u / perSecond;
  const std::uint64_t nanoseconds = platform::ticksToNanoseconds(ticks, perSecond);
  check(U128{nanoseconds} == (exact > max64 ? max64 : exact), "ticks to nanoseconds, saturating");

  I128 wall = I128{boot} + static_cast<I128>(nanoseconds);
  if (wall < 0) wall = 0;
  if (wall > static_cast<I128>(max64)) wall = static_cast<I128>(max64);
  const auto total = static_cast<std::uint64_t>(wall);
  const platform::WallTime start = platform::startTimeFromTicks(boot, ticks, perSecond);
  check(start.seconds == total / 1'000'000'000u, "start seconds: boot plus ticks, 1970 at the earliest");
  check(start.microseconds == total % 1'000'000'000u / 1000u, "start microseconds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 13;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzedDataProvider input(data + 1, size - 1);
  switch (mode) {
    case 0:
    case 1:
    case 2:
    case 3:
      rawText(mode, rest);
      break;
    case 4:
      generatedStat(input);
      break;
    case 5:
      generatedStatm(input);
      break;
    case 6:
      generatedStatus(input);
      break;
    case 7:
      generatedIo(input);
      break;
    case 8:
      pidEntry(rest);
      break;
    case 9:
      nameCopy(input);
      break;
    case 10:
      tickArithmetic(input);
      break;
    case 11:
      rawFdinfo(rest);
      break;
    case 12:
      generatedFdinfo(input);
      break;
  }
  return 0;
}
