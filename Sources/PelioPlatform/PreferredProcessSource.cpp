// Picks the helper's process source once, at start.
#include <cstdio>
#include <string>

#include "ProcessSources.h"

namespace pelio::platform {

std::unique_ptr<ProcessSource> makePreferredProcessSource() {
  auto walk = makeKernelWalkProcessSource();
  if (walk) {
    std::fprintf(stderr,
                 "pelio-helper: reading processes with the in-kernel walk, CPU time to the nanosecond and wake-ups "
                 "from the kernel's task records\n");
    return std::move(*walk);
  }
  std::string counters;
  ProcessSourceOptions options;
  options.countersUsed = &counters;
  auto source = makeProcessSource(options);
  std::fprintf(stderr, "pelio-helper: reading processes from /proc (%s), %s\n", walk.error().message.c_str(),
               counters.c_str());
  return source;
}

}  // namespace pelio::platform
