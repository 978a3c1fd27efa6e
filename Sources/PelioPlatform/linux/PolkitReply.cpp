// Reads polkitd's answer to CheckAuthorization.
#include "PelioPlatform/linux/PolkitReply.h"

namespace pelio::platform {

AuthorizationDecision decisionOfCheckReply(sd_bus_message* reply) {
  int authorized = 0;
  int challenge = 0;
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
    return AuthorizationDecision::failed;
  }
  return authorized ? AuthorizationDecision::allowed : AuthorizationDecision::denied;
}

}  // namespace pelio::platform
