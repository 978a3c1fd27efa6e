// The client group check a client can make of itself, from the group database.
#include "PelioPlatform/client/ClientGroup.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelio::platform {

std::optional<std::string> clientGroupProblem(std::string_view group) {
  const std::string name(group);
  std::vector<char> buffer(16 * 1024);
  struct group entry {};
  struct group* found = nullptr;
  int rc;
  // A group with many members needs a larger buffer.
  while ((rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return "the client group " + name + " does not exist on this machine";
  if (::getegid() == found->gr_gid) return std::nullopt;
  return "this program does not run with the client group " + name +
         " (install it set-group-ID to that group: chgrp " + name + ", then chmod 2755, as root)";
}

}  // namespace pelio::platform
