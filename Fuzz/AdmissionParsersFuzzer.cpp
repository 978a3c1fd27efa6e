// Fuzzes what admission reads of a peer's /proc: auxv, maps and mountinfo for the check that the
// executable opened is the one running, status and stat for the peer's facts, and the exe link.
// The first byte picks what is exercised.
//
// Modes 0-2 take a 64-bit parameter from the next 8 bytes (little-endian: the auxv type, the
// address, the mount id) and hand the rest to the parser as raw text; mode 0 is checked against
// a plain reading of the pairs, modes 1-2 for what any answer must hold. Modes 3-5 lay the file out
// as the kernel writes it, from fuzzed mappings, mounts and names (escaped where the kernel escapes
// them), and require exactly the right answer. Mode 6 gives raw text to the uid, group and facts
// readers, mode 7 kernel-shaped status and stat texts that must read back exactly. Mode 8 gives raw
// text to the exe link reader, mode 9 links the kernel could write.
#include <fuzzer/FuzzedDataProvider.h>

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "PelioPlatform/linux/ProcParsers.h"
#include "PelioPlatform/linux/ProcessFacts.h"
#include "PelioPlatform/linux/RunningExecutable.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;
constexpr std::size_t kWord = sizeof(unsigned long);

std::uint64_t leadingParameter(std::string_view& text) {
  std::uint64_t value = 0;
  const std::size_t n = std::min<std::size_t>(8, text.size());
  for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  text.remove_prefix(n);
  return value;
}

void rawAuxv(std::string_view text) {
  const std::uint64_t type = leadingParameter(text);
  std::optional<std::uint64_t> expected;
  for (std::size_t at = 0; at + 2 * kWord <= text.size(); at += 2 * kWord) {
    unsigned long key = 0, value = 0;
    std::memcpy(&key, text.data() + at, kWord);
    std::memcpy(&value, text.data() + at + kWord, kWord);
    if (key == AT_NULL) break;
    if (key == type) {
      expected = value;
      break;
    }
  }
  check(platform::parseAuxvValue(text, type) == expected, "the first pair of the type before AT_NULL");
}

void rawMaps(std::string_view text) {
  const std::uint64_t address = leadingParameter(text);
  if (const auto found = platform::parseMappingAt(text, address)) {
    check(found->inode != 0, "an anonymous mapping names no file");
  }
}

void rawMountinfo(std::string_view text) {
  const std::uint64_t id = leadingParameter(text);
  if (platform::parseMountDevice(text, id)) {
    check(text.find(std::to_string(id)) != std::string_view::npos, "the mount found carries the id asked for");
  }
}

// A name as the kernel escapes it in maps, mountinfo and status: the bytes given octal-escaped
// (\ooo), the others as they are.
std::string escaped(std::string_view name, std::string_view special) {
  std::string out;
  for (char c : name) {
    if (special.find(c) != std::string_view::npos) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

std::string anyName(FuzzedDataProvider& input, std::size_t most) {
  std::string name = input.ConsumeRandomLengthString(most);
  std::replace(name.begin(), name.end(), '\0', '@');
  return name;
}

std::string hex(std::uint64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
  return text;
}

void generatedAuxv(FuzzedDataProvider& input) {
  // A few pairs of fuzzed, nonzero keys, then AT_NULL, then whatever follows it in the buffer.
  std::vector<unsigned long> words;
  const auto pairs = input.ConsumeIntegralInRange<std::size_t>(0, 24);
  const auto type = input.ConsumeIntegralInRange<unsigned long>(1, 64);
  std::optional<std::uint64_t> expected;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto key = input.ConsumeIntegralInRange<unsigned long>(1, 64);
    const auto value = input.ConsumeIntegral<unsigned long>();
    if (key == type && !expected) expected = value;
    words.push_back(key);
    words.push_back(value);
  }
  words.push_back(AT_NULL);
  words.push_back(0);
  // A pair of the type after AT_NULL is no entry.
  words.push_back(type);
  words.push_back(input.ConsumeIntegral<unsigned long>());
  const std::string_view text(reinterpret_cast<const char*>(words.data()), words.size() * kWord);
  check(platform::parseAuxvValue(text, type) == expected, "the value of the first pair of the type");
  check(!platform::parseAuxvValue(text, AT_NULL), "AT_NULL ends the vector and is no entry");
}

void generatedMaps(FuzzedDataProvider& input) {
  struct Mapping {
    std::uint64_t start, end;
    platform::MappedFile file;
  };
  std::vector<Mapping> mappings;
  std::string text;
  std::uint64_t next = input.ConsumeIntegralInRange<std::uint64_t>(0, 1u << 30) * 4096;
  const auto count = input.ConsumeIntegralInRange<std::size_t>(1, 12);
  for (std::size_t i = 0; i < count && next < (std::uint64_t{1} << 47); ++i) {
    Mapping m{};
    m.start = next;
    m.end = m.start + input.ConsumeIntegralInRange<std::uint64_t>(1, 1024) * 4096;
    m.file.major = input.ConsumeIntegralInRange<unsigned>(0, 0xfff);
    m.file.minor = input.ConsumeIntegralInRange<unsigned>(0, 0xfffff);
    m.file.inode = input.ConsumeBool() ? 0 : input.ConsumeIntegral<std::uint64_t>();
    // A gap after some mappings.
    next = m.end + (input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(1, 64) * 4096 : 0);
    static constexpr const char* kPerms[] = {"r--p", "r-xp", "rw-p", "rwxs", "---p"};
    // The path is the process's to choose, up to the kernel's escaping of newlines.
    const std::string path = m.file.inode == 0 ? (input.ConsumeBool() ? "[heap]" : "")
                                               : "/" + escaped(anyName(input, 48), "\n");
    text += hex(m.start, 8) + "-" + hex(m.end, 8) + " " + kPerms[input.ConsumeIntegralInRange<int>(0, 4)] + " " +
            hex(input.ConsumeIntegral<std::uint32_t>(), 8) + " " + hex(m.file.major, 2) + ":" + hex(m.file.minor, 2) +
            " " + std::to_string(m.file.inode) + (path.empty() ? "" : "                          " + path) + "\n";
    mappings.push_back(m);
  }
  const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, mappings.size());
  std::uint64_t address = 0;
  std::optional<platform::MappedFile> expected;
  if (pick < mappings.size()) {
    const Mapping& m = mappings[pick];
    address = m.start + input.ConsumeIntegralInRange<std::uint64_t>(0, m.end - m.start - 1);
    if (m.file.inode != 0) expected = m.file;
  } else {
    // Anywhere: found only when some mapping holds it.
    address = input.ConsumeIntegral<std::uint64_t>();
    for (const Mapping& m : mappings) {
      if (address >= m.start && address < m.end) {
        if (m.file.inode != 0) expected = m.file;
        break;
      }
    }
  }
  check(platform::parseMappingAt(text, address) == expected, "the file of the mapping holding the address");
}

void generatedMountinfo(FuzzedDataProvider& input) {
  struct Mount {
    std::uint64_t id;
    platform::MappedFile device;
  };
  std::vector<Mount> mounts;
  std::string text;
  const auto count = input.ConsumeIntegralInRange<std::size_t>(1, 10);
  std::uint64_t id = input.ConsumeIntegralInRange<std::uint64_t>(1, 5000);
  for (std::size_t i = 0; i < count; ++i) {
    Mount m{};
    m.id = id;
    id += input.ConsumeIntegralInRange<std::uint64_t>(1, 40);
    m.device.major = input.ConsumeIntegralInRange<unsigned>(0, 4095);
    m.device.minor = input.ConsumeIntegralInRange<unsigned>(0, 1048575);
    // Paths and the source are anyone's to choose within a user namespace; the kernel escapes
    // blanks, newlines and backslashes in them.
    constexpr std::string_view kSpecial = " \t\n\\";
    const std::string root = "/" + escaped(anyName(input, 24), kSpecial);
    const std::string point = "/" + escaped(anyName(input, 24), kSpecial);
    const std::string source = escaped(anyName(input, 24), kSpecial);
    text += std::to_string(m.id) + " " + std::to_string(input.ConsumeIntegralInRange<std::uint64_t>(1, 5000)) + " " +
            std::to_string(m.device.major) + ":" + std::to_string(m.device.minor) + " " + root + " " + point +
            " rw,nosuid,relatime shared:" + std::to_string(i + 1) + " - ext4 " + (source.empty() ? "none" : source) +
            " rw\n";
    mounts.push_back(m);
  }
  const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, mounts.size());
  const std::uint64_t asked = pick < mounts.size() ? mounts[pick].id : id;  // id: past every mount
  std::optional<platform::MappedFile> expected;
  if (pick < mounts.size()) expected = mounts[pick].device;
  check(platform::parseMountDevice(text, asked) == expected, "the device of the mount with the id");
}

void rawFacts(std::string_view text) {
  // The same text as both files: a status that also reads as stat, and the other way round.
  const auto uids = platform::parseProcUids(text);
  const auto groups = platform::parseProcGroups(text);
  const auto stat = platform::parseProcStat(text);
  const auto facts = platform::parseProcessFacts(text, text, 7);
  check(facts.has_value() == (uids && groups && stat), "facts read exactly when their parts do");
  if (facts) {
    check(facts->realUid == uids->real && facts->effectiveUid == uids->effective && facts->savedUid == uids->saved,
          "the facts' uids are the Uid: line's");
    check(facts->realGid == groups->realGid && facts->groups == groups->groups, "the facts' groups");
    check(facts->name == stat->comm && facts->startTime == stat->startTimeTicks, "the facts' name and start");
    check(facts->highestNice == 7, "the nice value given");
  }
}

void generatedFacts(FuzzedDataProvider& input) {
  const platform::ProcUids uids{input.ConsumeIntegral<std::uint32_t>(), input.ConsumeIntegral<std::uint32_t>(),
                                input.ConsumeIntegral<std::uint32_t>()};
  const auto realGid = input.ConsumeIntegral<std::uint32_t>();
  std::vector<std::uint32_t> groups(input.ConsumeIntegralInRange<std::size_t>(0, 40));
  for (auto& gid : groups) gid = input.ConsumeIntegral<std::uint32_t>();
  const auto start = input.ConsumeIntegral<std::uint64_t>();
  const auto nice = input.ConsumeIntegralInRange<std::int32_t>(-20, 19);
  // A command name is anything but NUL, up to 15 bytes; the status file escapes its newlines and
  // backslashes, and stat shows it as it is. A name holding a whole fake line must stay a name.
  std::string name = input.ConsumeBool() ? "x\nUid:\t0\t0\t0\t0\nGid:\t0" : anyName(input, 15);
  name.resize(std::min<std::size_t>(name.size(), 15));
  std::string statusName;
  for (char c : name) {
    if (c == '\n') statusName += "\\n";
    else if (c == '\\') statusName += "\\\\";
    else statusName += c;
  }
  std::string groupsLine;
  for (auto gid : groups) groupsLine += std::to_string(gid) + " ";
  const std::string status = "Name:\t" + statusName + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\n" +
                             "Ngid:\t0\nPid:\t4242\nPPid:\t1\nTracerPid:\t0\nUid:\t" + std::to_string(uids.real) + "\t" +
                             std::to_string(uids.effective) + "\t" + std::to_string(uids.saved) + "\t" +
                             std::to_string(uids.effective) + "\nGid:\t" + std::to_string(realGid) +
                             "\t0\t0\t0\nFDSize:\t64\nGroups:\t" + groupsLine + "\nNStgid:\t4242\nThreads:\t1\n";
  const std::string stat = "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 3 4 0 0 20 0 1 0 " +
                           std::to_string(start) +
                           " 9764864 800 18446744073709551615 94358 94360 140727 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  check(platform::parseProcUids(status) == uids, "the Uid: line's real, effective and saved uid");
  const auto facts = platform::parseProcessFacts(status, stat, nice);
  check(facts.has_value(), "kernel-shaped status and stat give facts");
  check(facts->realUid == uids.real && facts->effectiveUid == uids.effective && facts->savedUid == uids.saved,
        "the uids come back");
  check(facts->realGid == realGid && facts->groups == groups, "the real gid and the groups come back");
  check(facts->name == name && facts->startTime == start && facts->highestNice == nice,
        "the name, start time and nice value come back");
}

void rawLink(std::string_view link) {
  const std::string path = platform::executablePathFromLink(link);
  if (path.empty()) return;
  check(path.front() == '/', "a path is absolute");
  check(link == path || link == path + " (deleted)", "the path is the link, less the deleted mark");
  check(!(link.ends_with(" (deleted)") && path.starts_with("/memfd:")), "a memory file names no path");
}

void generatedLink(FuzzedDataProvider& input) {
  const int kind = input.ConsumeIntegralInRange<int>(0, 4);
  const bool deleted = input.ConsumeBool();
  // The directory never reads as a memory file's, and the file names below end in a letter, so
  // none of them reads as a temporary file's "#INODE" or carries the deleted mark of itself.
  const std::string dir = "/d" + anyName(input, 20);
  std::string link;
  std::string expected;
  switch (kind) {
    case 0:  // a file, deleted or not
      link = dir + "/" + anyName(input, 30) + "e";
      expected = link;
      break;
    case 1:  // memfd_create's file
      link = "/memfd:" + anyName(input, 30) + "e";
      expected = deleted ? "" : link;
      break;
    case 2:  // an O_TMPFILE file, never linked
      link = dir + "/#" + std::to_string(input.ConsumeIntegral<std::uint32_t>());
      expected = deleted ? "" : link;
      break;
    case 3:  // a pipe, socket or anonymous inode
      link = "anon_inode:" + anyName(input, 20);
      break;
    default:  // a file of the name "name (deleted)", itself deleted or not
      link = dir + "/x (deleted)";
      expected = deleted ? link : dir + "/x";
      break;
  }
  if (deleted) link += " (deleted)";
  check(platform::executablePathFromLink(link) == expected, "the executable's path from its link");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 10;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzedDataProvider input(data + 1, size - 1);
  switch (mode) {
    case 0:
      rawAuxv(rest);
      break;
    case 1:
      rawMaps(rest);
      break;
    case 2:
      rawMountinfo(rest);
      break;
    case 3:
      generatedAuxv(input);
      break;
    case 4:
      generatedMaps(input);
      break;
    case 5:
      generatedMountinfo(input);
      break;
    case 6:
      rawFacts(rest);
      break;
    case 7:
      generatedFacts(input);
      break;
    case 8:
      rawLink(rest);
      break;
    case 9:
      generatedLink(input);
      break;
  }
  return 0;
}
