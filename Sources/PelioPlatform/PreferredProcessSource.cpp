// Picks the helper's process source once, at start.
#include <cstdio>

#include "ProcessSources.h"

namespace pelio::platform {

std::unique_ptr<ProcessSource> makePreferredProcessSource() {
  auto walk = makeKernelWalkProcessSource();
  if (walk) return std::move(*walk);
  std::fprintf(stderr, "pelio-helper: reading processes from /proc: %s\n", walk.error().message.c_str());
  return makeProcessSource();
}

}  // namespace pelio::platform
