// The fixed names are compile-time constants; this file checks how they relate.
#include "HelperProtocol.h"

namespace pelio {
namespace {

constexpr bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

static_assert(endsWith(HelperConstants::machService, ".pelio.helper"), "service name ends in .pelio.helper");
static_assert(HelperConstants::daemonPlist.substr(0, HelperConstants::machService.size()) ==
                      HelperConstants::machService &&
                  HelperConstants::daemonPlist.size() == HelperConstants::machService.size() + 6 &&
                  endsWith(HelperConstants::daemonPlist, ".plist"),
              "property list name is the service name and .plist");
static_assert(HelperConstants::teamID.size() == 10, "team ID has ten characters");

}  // namespace
}  // namespace pelio
