// One mount asked of the kernel by its id (statmount), in place of reading a namespace's whole
// mount table from /proc/PID/mountinfo.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "PelioShared/Result.h"

namespace pelio::platform {

// What statmount tells of one mount.
struct MountFacts {
  unsigned deviceMajor = 0;  // the superblock's device, as mountinfo's third field
  unsigned deviceMinor = 0;
  std::uint64_t magic = 0;    // the file system's statfs magic
  std::string superOptions;  // the file system's own options ("hidepid=invisible,gid=27"); asked only
};

// The id of the mount namespace open at namespaceFd (/proc/PID/ns/mnt). EOPNOTSUPP on a kernel that
// cannot tell (before 6.11).
Result<std::uint64_t> mountNamespaceId(int namespaceFd);

// The mount's id that is never reused, of the file open at fd. EOPNOTSUPP on a kernel before 6.8.
Result<std::uint64_t> uniqueMountIdOf(int fd);

// The mount with that unique id in the mount namespace with that id; none when the namespace has no
// such mount. withOptions asks for the file system's options too. EOPNOTSUPP when this kernel
// cannot answer, or this process may not ask of that namespace: the caller reads mountinfo then.
Result<std::optional<MountFacts>> statMount(std::uint64_t uniqueMountId, std::uint64_t namespaceId, bool withOptions);

// The options of the proc mount at /proc as process pid sees it (the topmost mount there, through
// its root), that process's mount namespace being open at namespaceFd; none when what is at its
// /proc is not a proc mount. EOPNOTSUPP where the kernel cannot answer: the caller reads mountinfo.
// The caller confirms afterwards that pid was still the process it meant.
Result<std::optional<std::string>> procSuperOptionsOf(pid_t pid, int namespaceFd);

}  // namespace pelio::platform
