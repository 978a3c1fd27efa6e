// A test child that reads this machine's processes and prints what it found, for tests that must
// run the reading in a namespace or under a capability set of its own.
//   walk-report lists      "walk PID PPID NAME" for each process the in-kernel walk gives, then
//                          "proc PID PPID NAME" for each the /proc source gives; exit 3 when the
//                          walk cannot be had; then "live PID" for each pid the walk's idle listing
//                          of the living (forgetEnded) gives
//   walk-report preferred  the helper's choice of source, sampled once: "rows N" and "self PID"
//   walk-report access     "walk PID RUID EUID SUID RGID EGID SGID DUMPABLE" for each process the
//                          walk gives, then the same with "proc" for the /proc source; exit 3 as above
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessSampler.h"

namespace {

void print(const char* label, const std::vector<pelio::ProcessRow>& rows) {
  for (const pelio::ProcessRow& row : rows) std::printf("%s %d %d %s\n", label, row.pid, row.ppid, row.name.c_str());
}

void printAccess(const char* label, pelio::ProcessSampler& sampler) {
  const auto rows = sampler.sample();
  const auto& access = sampler.access();
  for (std::size_t i = 0; i < rows.size() && i < access.size(); ++i) {
    const pelio::ProcessAccess& a = access[i];
    std::printf("%s %d %u %u %u %u %u %u %d\n", label, rows[i].pid, a.realUid, a.effectiveUid, a.savedUid, a.realGid,
                a.effectiveGid, a.savedGid, a.dumpable ? 1 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool lists = std::strcmp(argv[1], "lists") == 0;
  if (lists || std::strcmp(argv[1], "access") == 0) {
    auto walk = pelio::platform::makeKernelWalkProcessSource();
    if (!walk) {
      std::fprintf(stderr, "%s\n", walk.error().message.c_str());
      return 3;
    }
    pelio::ProcessSampler walked(std::move(*walk));
    pelio::ProcessSampler proc(pelio::platform::makeProcessSource());
    if (lists) {
      print("walk", walked.sample());
      print("proc", proc.sample());
      auto idle = pelio::platform::makeKernelWalkProcessSource();
      if (!idle) return 3;
      const auto live = (*idle)->forgetEnded();
      if (!live) return 4;
      for (const std::int32_t pid : *live) std::printf("live %d\n", static_cast<int>(pid));
    } else {
      printAccess("walk", walked);
      printAccess("proc", proc);
    }
    return 0;
  }
  if (std::strcmp(argv[1], "preferred") == 0) {
    pelio::ProcessSampler sampler(pelio::platform::makePreferredProcessSource());
    const auto rows = sampler.sample();
    std::printf("rows %zu\nself %d\n", rows.size(), static_cast<int>(::getpid()));
    return rows.empty() ? 1 : 0;
  }
  return 2;
}
