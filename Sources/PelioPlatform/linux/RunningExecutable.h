// Whether the executable opened through /proc/PID/exe is the very file the process runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// The value of entry `type` (AT_ENTRY...) in the binary text of /proc/PID/auxv (pairs of native
// unsigned longs, ended by AT_NULL); none when it is missing.
std::optional<std::uint64_t> parseAuxvValue(std::string_view auxv, std::uint64_t type);

// The file behind one mapping of /proc/PID/maps: its superblock's device and its inode.
struct MappedFile {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
  bool operator==(const MappedFile&) const = default;
};

// The file mapped at address in the text of /proc/PID/maps; none when no mapping holds it, when
// the line is malformed, or when an anonymous mapping (inode 0) does.
std::optional<MappedFile> parseMappingAt(std::string_view maps, std::uint64_t address);

// The device (major:minor of its superblock, the third field) of the mount with that id (the first
// field) in the text of /proc/PID/mountinfo, with inode 0; none when the text does not list it.
std::optional<MappedFile> parseMountDevice(std::string_view mountinfo, std::uint64_t mountId);

// The name of a file system an executable may not be admitted from, by its statfs magic: overlay
// (reopening reaches another layer than the one running), FUSE and network file systems (a server
// decides what each read returns); none for any other.
std::optional<std::string_view> refusedFileSystemName(std::int64_t magic);

// Succeeds only when the file open at executableFd, opened through /proc/PID/exe of the process
// behind pidfd (pid `pid`), is the file that process runs: it is not on a refused file system,
// it has the inode (and device) of the mapping that holds the process's entry point, it lies on a
// mount of the process's own mount namespace, and that namespace belongs to our user namespace
// (so no mount made inside another user namespace). Fails with the reason otherwise, or when pid
// no longer names that process.
Status checkRunningExecutable(int pidfd, pid_t pid, int executableFd);
// The same with the process's mount namespace (/proc/PID/ns/mnt) already open, by the caller that
// needs it afterwards too.
Status checkRunningExecutable(int pidfd, pid_t pid, int executableFd, int mountNamespaceFd);

// The mount namespace of the process behind pidfd (pid `pid`): asked of the pidfd where the
// kernel can answer (from 6.11), else opened through /proc/PID/ns/mnt, which only the pidfd
// confirming pid afterwards ties to that process.
Result<UniqueFd> openMountNamespace(int pidfd, pid_t pid);

}  // namespace pelio::platform
