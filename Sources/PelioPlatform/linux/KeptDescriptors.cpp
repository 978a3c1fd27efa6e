// The descriptor budget of the process sources, and the one place the descriptor limit is raised.
#include "PelioPlatform/linux/KeptDescriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

namespace pelio::platform {

namespace {

// Descriptors left for everything else the process opens: the connections (each a socket, a pidfd
// and, while it is admitted, the peer's executable; the endpoint takes 64 at once), the pipes of a
// tool it runs, the files a reader thread opens for one process it does not keep, and the
// libraries' own.
constexpr std::size_t kConnectionDescriptors = 64 * 4;
constexpr std::size_t kOtherDescriptors = 256;
constexpr std::size_t kDescriptorReserve = kConnectionDescriptors + kOtherDescriptors;

// Raises the soft descriptor limit to the hard one and gives how many descriptors may be kept.
std::size_t descriptorBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A failure leaves the old limit, which the budget below then respects.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) limit.rlim_cur = 1 << 20;
  const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > kDescriptorReserve ? soft - kDescriptorReserve : 0;
}

}  // namespace

KeptDescriptors& KeptDescriptors::shared() {
  static KeptDescriptors ledger;
  return ledger;
}

bool KeptDescriptors::reserve(std::size_t n) {
  std::size_t held = held_.load();
  do {
    if (held + n > budget_.load()) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

void KeptDescriptors::adjust(std::size_t counted, std::size_t actual) {
  if (actual >= counted) {
    held_.fetch_add(actual - counted);
  } else {
    held_.fetch_sub(counted - actual);
  }
}

void KeptDescriptors::refresh() { budget_.store(std::min(descriptorBudget(), cap_.load())); }

void KeptDescriptors::halveBudget() {
  cap_.store(budget_.load() / 2);
  budget_.store(cap_.load());
}

}  // namespace pelio::platform
