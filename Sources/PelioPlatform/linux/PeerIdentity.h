// Who is at the other end of a Unix socket: credentials, pidfd, namespaces and executable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PelioPlatform/client/PeerCredentials.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// Older headers lack these; the values are the kernel's ABI.
inline constexpr int kSoPassPidfd = 76;
inline constexpr int kSoPeerPidfd = 77;
inline constexpr int kSoPassRights = 83;
inline constexpr int kScmPidfd = 0x04;

// A file by its device and inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The whole text of a /proc file, read by path; fails when it cannot be read or holds more than
// limit bytes.
Result<std::string> readProcFile(const std::string& path, std::size_t limit);

// The value of the "Pid:" line in a pidfd's fdinfo text: the pid, -1 for a process that has ended
// (or one outside our pid namespace), none when the text has no such line.
std::optional<pid_t> parseFdinfoPid(std::string_view text);

// The pid that pidfd names now (-1 once the process has ended), read from /proc/self/fdinfo.
Result<pid_t> pidOfPidfd(int pidfd);

// The pid that pidfd names now, asked of the pidfd itself (PIDFD_GET_INFO), so no descriptor is
// opened: it works in a process that has none left. ESRCH once the process has ended; EOPNOTSUPP
// on a kernel that cannot answer (before 6.13).
Result<pid_t> pidOfPidfdInPlace(int pidfd);

// Succeeds while pidfd still names a live process with this pid; ESRCH once it has ended (or the
// pid has gone to another process).
Status confirmPid(int pidfd, pid_t pid);

// SO_PEERCRED and SO_PEERPIDFD of a connected socket; fails when either is missing or they name
// different processes.
struct Peer {
  PeerCredentials credentials;
  UniqueFd pidfd;
};
Result<Peer> identifyPeer(int socketFd);

// This process's own namespace of that kind ("user", "pid"), from /proc/self/ns. Read once and
// then remembered: the helper never enters another namespace.
Result<FileIdentity> ownNamespace(std::string_view kind);

// Succeeds only when the process behind pidfd (pid `pid`) is in this process's user and pid
// namespaces. Uses the pidfd namespace ioctls, else /proc/PID/ns confirmed through the pidfd.
Status checkSameNamespaces(int pidfd, pid_t pid);

// Opens the executable of process `pid` through /proc/PID/exe, then confirms that pidfd still
// names pid, so the file is the executable of the very process that connected.
Result<UniqueFd> openPeerExecutable(int pidfd, pid_t pid);

// True when two pidfds name the same process. Fails when that cannot be told.
Result<bool> samePidfdProcess(int a, int b);

}  // namespace pelio::platform
