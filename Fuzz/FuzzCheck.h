// What the fuzz targets share: a check that stops the run with a message libFuzzer records.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pelio::fuzz {

// Aborts, so libFuzzer saves the input as a crash, when an invariant of the code under test fails.
inline void check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace pelio::fuzz
