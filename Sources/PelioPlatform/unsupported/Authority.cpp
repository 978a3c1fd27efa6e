// The authorization authority, on a platform that has none: every check fails, which callers take
// as a denial.
#include "PelioPlatform/Authority.h"

namespace pelio::platform {
namespace {

class UnsupportedAuthority final : public Authority {
 public:
  AuthorizationDecision checkAuthorization(const AuthorizationSubject&, std::string_view, const AuthorizationDetails&,
                                           bool, std::chrono::milliseconds, std::stop_token) override {
    return AuthorizationDecision::failed;
  }
};

}  // namespace

std::unique_ptr<Authority> makePolkitAuthority(std::string, std::size_t) { return std::make_unique<UnsupportedAuthority>(); }

}  // namespace pelio::platform
