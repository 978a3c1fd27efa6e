// User accounts through the C library's account database (files, and whatever NSS adds).
#include "PelioPlatform/client/UserAccounts.h"

#include "AccountLookup.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelio::platform {

std::optional<std::uint32_t> userIdNamed(const std::string& name) {
  if (name.empty()) return std::nullopt;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = lookUpAccount(
      buffer, [&](char* data, std::size_t size) { return ::getpwnam_r(name.c_str(), &entry, data, size, &found); });
  if (error != 0 || found == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(found->pw_uid);
}

}  // namespace pelio::platform
