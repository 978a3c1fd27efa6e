// The retry rule of the C library's reentrant account lookups (getpwnam_r and its kin).
#pragma once

#include <cerrno>
#include <cstddef>
#include <vector>

namespace pelio::platform {

// Calls lookup(data, size), a getpwnam_r-style call that answers 0 or an errno value, with
// buffer's room, growing it twice over while the answer is ERANGE (a long member list or home path
// needs more) up to 1 MiB, and calling again on EINTR. The last answer.
template <typename Lookup>
int lookUpAccount(std::vector<char>& buffer, Lookup&& lookup) {
  for (;;) {
    const int error = lookup(buffer.data(), buffer.size());
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    return error;
  }
}

}  // namespace pelio::platform
