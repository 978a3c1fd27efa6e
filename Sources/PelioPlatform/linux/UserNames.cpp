// Looks user names up in the password database, safely from any thread.
#include "UserNames.h"

#include "PelioPlatform/client/linux/AccountLookup.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelio::platform {

std::optional<std::string> lookUpUserName(std::uint32_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> storage(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  const int error = lookUpAccount(
      storage, [&](char* data, std::size_t size) { return ::getpwuid_r(uid, &entry, data, size, &found); });
  if (error != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace pelio::platform
