// Looks user names up in the password database, safely from any thread.
#include "UserNames.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelio::platform {

std::optional<std::string> lookUpUserName(std::uint32_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> storage(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, storage.data(), storage.size(), &found);
    if (error == ERANGE && storage.size() < (1u << 20)) {
      storage.resize(storage.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    if (error != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_name);
  }
}

}  // namespace pelio::platform
