// Authorization through polkit on the system bus.
#include "PelioPlatform/Authority.h"

namespace pelio::platform {
namespace {

// Until the bus client is in, every check fails, which callers treat as a denial.
class FailClosedAuthority final : public Authority {
 public:
  AuthorizationDecision checkAuthorization(const AuthorizationSubject&, std::string_view, const AuthorizationDetails&,
                                           bool, std::chrono::milliseconds, std::stop_token) override {
    return AuthorizationDecision::failed;
  }
};

}  // namespace

std::unique_ptr<Authority> makePolkitAuthority(std::string) { return std::make_unique<FailClosedAuthority>(); }

}  // namespace pelio::platform
