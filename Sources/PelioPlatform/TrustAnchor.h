// The trust anchor compiled into the helper and the tools.
#pragma once

#include <string_view>

namespace pelio::platform {

// The PEM text of the certificate that signatures must chain to. The build generates its
// definition from the PELIO_ANCHOR_CERT file; it never fails and is never empty.
std::string_view compiledInAnchorPem();

}  // namespace pelio::platform
