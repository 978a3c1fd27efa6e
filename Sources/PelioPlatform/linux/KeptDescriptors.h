// The process-wide count of descriptors that process sources keep open, against one budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>

namespace pelio::platform {

// The limit is the process's, so every source of the process counts against the same budget.
// Thread-safe.
class KeptDescriptors {
 public:
  static KeptDescriptors& shared();

  // Counts n more when they fit the budget; false, counting nothing, when they do not.
  bool reserve(std::size_t n);
  // Corrects the count by what a source actually holds now against what it had counted.
  void adjust(std::size_t counted, std::size_t actual);
  // Sets the budget from the limit as it stands (raising it to the hard limit first), within the
  // cap that shortages have set.
  void refresh();
  // An open failed for want of descriptors: keep half as many from now on.
  void halveBudget();

 private:
  std::atomic<std::size_t> budget_{0};
  std::atomic<std::size_t> cap_{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> held_{0};
};

}  // namespace pelio::platform
