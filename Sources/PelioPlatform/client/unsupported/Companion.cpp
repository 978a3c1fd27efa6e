// Handing over to a program beside this one, on a platform that cannot.
#include "PelioPlatform/client/Companion.h"

#include "Unsupported.h"

namespace pelio::platform {

Status execProgramBesideSelf(std::string_view name, char* const argv[]) {
  (void)argv;
  return unsupported("run " + std::string(name));
}

}  // namespace pelio::platform
