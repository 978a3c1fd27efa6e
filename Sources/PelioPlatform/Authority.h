// The system's authorization authority: may this process do that action?
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelio::platform {

// The process asking, as the authority identifies it.
struct AuthorizationSubject {
  std::int32_t pid = 0;
  // Its start time, field 22 of /proc/PID/stat (clock ticks since boot), read while its pidfd
  // showed it alive: the authority refuses a subject whose pid now names another process.
  std::uint64_t startTime = 0;
  // The uid pinned when it connected.
  std::uint32_t uid = 0;
  // Its pidfd, not owned; -1 for none.
  int pidfd = -1;
};

enum class AuthorizationDecision : std::uint8_t {
  allowed = 0,
  denied = 1,
  // No bus, no authority, an error, a time-out or a cancellation. Callers treat it as a denial.
  failed = 2,
};

// Key and value pairs an authentication agent may show ("pid", "4242"); keys are plain ASCII.
using AuthorizationDetails = std::vector<std::pair<std::string, std::string>>;

class Authority {
 public:
  virtual ~Authority();
  // Blocks the calling thread until the authority decides, the timeout passes or stop is
  // requested (then the check is cancelled and the answer is failed). Never throws. Safe to call
  // from several threads at once.
  virtual AuthorizationDecision checkAuthorization(const AuthorizationSubject& subject, std::string_view actionId,
                                                   const AuthorizationDetails& details, bool allowUserInteraction,
                                                   std::chrono::milliseconds timeout, std::stop_token stop) = 0;
};

// Checks an authority made by makePolkitAuthority has in flight at once, for all clients together;
// past it a check fails at once, asking nothing (each connection's own cap is below it).
inline constexpr std::size_t kMaxAuthorityChecksInFlight = 32;

// polkit over the system bus, or over the bus at busAddress ("unix:path=...") when it is not empty.
// Never fails to be made: a bus that cannot be reached makes every check fail. At most maxInFlight
// checks run at once.
std::unique_ptr<Authority> makePolkitAuthority(std::string busAddress = {},
                                               std::size_t maxInFlight = kMaxAuthorityChecksInFlight);

}  // namespace pelio::platform
