// Fuzzes how the sampler names processes: the executable path a source gives (any bytes, NULs
// included, as long as the sources' limit or longer, or a failed query) and the command name of the
// BSD record (any 32 bytes, NUL or not), through two samples of a scripted source, and the short
// name of any path.
//
// Every row's name and path must be valid UTF-8 without a NUL; a path is the source's bytes up to
// their NUL, repaired, and empty when the query failed or they are the limit long or longer; the
// name is the path's last component, else the command name up to its NUL; and the access facts
// carry the command name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Fakes/FakeProcessSource.h"
#include "FuzzCheck.h"
#include "PelioShared/ProcessSampler.h"
#include "PelioShared/UnicodeText.h"

namespace {

using pelio::fuzz::check;

std::string_view untilNul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

// The text after the last slash, trailing slashes ignored; "/" for slashes alone.
std::string lastComponent(std::string_view path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return path.empty() ? "" : "/";
  path = path.substr(0, last + 1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Scripted {
  std::string name;  // all 32 bytes of pbi_name
  std::string path;  // what the source gives
  bool pathRead = true;
};

// What the sampler must make of a scripted process's path.
std::string expectedPath(const Scripted& process) {
  if (!process.pathRead) return {};
  const std::string_view path = untilNul(process.path);
  if (path.size() >= pelio::kPathBufferSize) return {};
  return pelio::repairUtf8(path);
}

void checkName(const std::string& text, const char* what) {
  check(pelio::isValidUtf8(text), what);
  check(text.find('\0') == std::string::npos, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<Scripted> scripted(input.ConsumeIntegralInRange<std::size_t>(1, 8));
  auto source = std::make_unique<pelio::FakeProcessSource>();
  pelio::FakeProcessSource& fake = *source;
  for (std::size_t i = 0; i < scripted.size(); ++i) {
    Scripted& s = scripted[i];
    s.name = input.ConsumeBytesAsString(32);
    s.name.resize(32, '\0');
    s.pathRead = input.ConsumeIntegralInRange<int>(0, 4) != 0;
    // Now and then a path at the sources' limit or past it, with a NUL before it or not.
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        s.path = std::string(pelio::kPathBufferSize + 8, 'p') + "/tail";
        break;
      case 1:
        s.path = std::string(pelio::kPathBufferSize - 1, 'p');
        break;
      case 2:
        s.path = "/short\0" + std::string(pelio::kPathBufferSize, 'p');
        break;
      default:
        s.path = input.ConsumeRandomLengthString(96);
    }
    auto& process = fake.addProcess(static_cast<std::int32_t>(i + 1));
    std::memcpy(process.bsd.pbi_name, s.name.data(), sizeof process.bsd.pbi_name);
    process.path = s.path;
    process.pathRead = s.pathRead;
  }
  const std::string shortPath = input.ConsumeRemainingBytesAsString();

  pelio::ProcessSampler sampler(std::move(source));
  for (int round = 0; round < 2; ++round) {
    const auto rows = sampler.sample();
    const auto& access = sampler.access();
    check(rows.size() == scripted.size() && access.size() == rows.size(), "a row for each process");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Scripted& s = scripted[static_cast<std::size_t>(rows[i].pid - 1)];
      const std::string commandName = pelio::repairUtf8(untilNul(s.name));
      checkName(rows[i].name, "a row's name is UTF-8 without a NUL");
      checkName(rows[i].path, "a row's path is UTF-8 without a NUL");
      check(rows[i].path == expectedPath(s), "the path is the source's up to its NUL, none when too long or failed");
      check(rows[i].name == (rows[i].path.empty() ? commandName : lastComponent(rows[i].path)),
            "the name is the path's last component, else the command name");
      check(access[i].processName == commandName, "the access facts carry the command name");
    }
  }

  pelio::BsdInfo bsd;
  const std::string named = pelio::ProcessSampler::shortName(bsd, shortPath);
  check(named == lastComponent(shortPath), "the short name is the last component");
  check(named.find('/') == std::string::npos || named == "/", "a short name holds no slash");
  return 0;
}
