// What polkitd's reply to CheckAuthorization decides, read from the message as it came.
#pragma once

#include <systemd/sd-bus.h>

#include "PelioPlatform/Authority.h"

namespace pelio::platform {

// The reply is (bba{ss}): is_authorized, is_challenge, details. Allowed when it is such a reply and
// is_authorized is true, denied when it is false; failed for an error reply (such as the one for a
// subject whose pid now names another process) or a reply of any other shape. Reads the message
// from where it stands.
AuthorizationDecision decisionOfCheckReply(sd_bus_message* reply);

}  // namespace pelio::platform
