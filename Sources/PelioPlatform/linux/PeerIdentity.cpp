// Identifies the peer of a Unix socket through SO_PEERCRED, its pidfd and /proc.
#include "PeerIdentity.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace pelio::platform {
namespace {

// The pidfd namespace ioctls (from 6.11): _IO(0xFF, 5) and _IO(0xFF, 9).
constexpr unsigned long kPidfdGetPidNamespace = (0xFFul << 8) | 5;
constexpr unsigned long kPidfdGetUserNamespace = (0xFFul << 8) | 9;
// PIDFD_GET_INFO (from 6.13): _IOWR(0xFF, 11, struct pidfd_info) with the 64 bytes of the info's
// first version; the kernel takes any version's size and fills what both know.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupId;
  std::uint32_t pid;
  std::uint32_t tgid;
  std::uint32_t ppid;
  std::uint32_t ids[8];  // real, effective, saved and file-system uid and gid
  std::uint32_t spare;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = (3ul << 30) | (sizeof(PidfdInfo) << 16) | (0xFFul << 8) | 11;
constexpr std::uint64_t kPidfdInfoPid = 1;
// statfs magic of pidfs, where each process has one inode for all its pidfds (from 6.9).
constexpr long kPidfsMagic = 0x50494446;

Result<FileIdentity> idOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return systemError("stat " + path);
  return FileIdentity{st.st_dev, st.st_ino};
}

Result<FileIdentity> idOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("fstat");
  return FileIdentity{st.st_dev, st.st_ino};
}

// The namespace of the pidfd's process through the ioctl, or none when this kernel lacks it.
Result<std::optional<FileIdentity>> namespaceOfPidfd(int pidfd, unsigned long request) {
  int fd;
  do {
    fd = ::ioctl(pidfd, request, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP) return std::optional<FileIdentity>();
    return systemError("pidfd namespace ioctl");
  }
  UniqueFd owned(fd);
  // The kernel opens namespace descriptors close-on-exec; make sure of it on any kernel.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto id = idOfFd(fd);
  if (!id) return id.error();
  return std::optional<FileIdentity>(*id);
}

}  // namespace

Status confirmPid(int pidfd, pid_t pid) {
  // Asked of the pidfd itself where the kernel can answer, so no fdinfo file is opened and read.
  auto now = pidOfPidfdInPlace(pidfd);
  if (!now && now.error().code == EOPNOTSUPP) now = pidOfPidfd(pidfd);
  if (!now) {
    if (now.error().code == ESRCH) return Error{ESRCH, "process " + std::to_string(pid) + " is gone"};
    return now.error();
  }
  if (*now != pid) return Error{ESRCH, "process " + std::to_string(pid) + " is gone"};
  return success();
}

Result<pid_t> pidOfPidfdInPlace(int pidfd) {
  PidfdInfo info{};
  info.mask = kPidfdInfoPid;
  int result;
  do {
    result = ::ioctl(pidfd, kPidfdGetInfo, &info);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    if (errno == ENOTTY || errno == EINVAL) return Error{EOPNOTSUPP, "this kernel cannot tell a pidfd's pid in place"};
    return systemError("PIDFD_GET_INFO");
  }
  if ((info.mask & kPidfdInfoPid) == 0 || info.pid == 0) return Error{ESRCH, "the process has no pid here"};
  return static_cast<pid_t>(info.pid);
}

Result<std::string> readProcFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open " + path);
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemError("read " + path);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return Error{EFBIG, path + " is longer than " + std::to_string(limit) + " bytes"};
  }
}

std::optional<pid_t> parseFdinfoPid(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, 4) != "Pid:") continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    long value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || ptr != line.data() + line.size() || line.empty()) return std::nullopt;
    if (value < -1 || value > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(value);
  }
  return std::nullopt;
}

Result<pid_t> pidOfPidfd(int pidfd) {
  auto text = readProcFile("/proc/self/fdinfo/" + std::to_string(pidfd), 64 * 1024);
  if (!text) return text.error();
  auto pid = parseFdinfoPid(*text);
  if (!pid) return Error{EINVAL, "descriptor " + std::to_string(pidfd) + " is not a pidfd"};
  return *pid;
}

Result<Peer> identifyPeer(int socketFd) {
  Peer peer;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return systemError("SO_PEERCRED");
  }
  if (credentials.pid <= 0) return Error{ESRCH, "the peer has no pid in this namespace"};
  peer.credentials = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};

  int pidfd = -1;
  length = sizeof(pidfd);
  if (::getsockopt(socketFd, SOL_SOCKET, kSoPeerPidfd, &pidfd, &length) != 0) {
    return systemError("SO_PEERPIDFD");
  }
  peer.pidfd.reset(pidfd);
  // The kernel makes it close-on-exec already; never let it reach a tool we start.
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto confirmed = confirmPid(pidfd, peer.credentials.pid);
  if (!confirmed) return confirmed.error();
  return peer;
}

Result<FileIdentity> ownNamespace(std::string_view kind) {
  static std::mutex mutex;
  static std::map<std::string, FileIdentity, std::less<>> known;
  std::lock_guard lock(mutex);
  if (auto found = known.find(kind); found != known.end()) return found->second;
  // A failure is not remembered: the next admission asks again.
  auto id = idOfPath("/proc/self/ns/" + std::string(kind));
  if (id) known.emplace(std::string(kind), *id);
  return id;
}

Status checkSameNamespaces(int pidfd, pid_t pid) {
  struct Kind {
    const char* name;
    unsigned long request;
  };
  for (Kind kind : {Kind{"user", kPidfdGetUserNamespace}, Kind{"pid", kPidfdGetPidNamespace}}) {
    auto ours = ownNamespace(kind.name);
    if (!ours) return ours.error();
    auto theirs = namespaceOfPidfd(pidfd, kind.request);
    if (!theirs) return theirs.error();
    FileIdentity peerId;
    if (theirs->has_value()) {
      peerId = **theirs;
    } else {
      // No ioctl on this kernel: /proc/PID/ns, then make sure PID was still the same process.
      auto viaProc = idOfPath("/proc/" + std::to_string(pid) + "/ns/" + kind.name);
      if (!viaProc) return viaProc.error();
      auto confirmed = confirmPid(pidfd, pid);
      if (!confirmed) return confirmed.error();
      peerId = *viaProc;
    }
    if (!(peerId == *ours)) {
      return Error{EPERM, "process " + std::to_string(pid) + " is in another " + kind.name + " namespace"};
    }
  }
  return success();
}

Result<UniqueFd> openPeerExecutable(int pidfd, pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/exe";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open " + path);
  UniqueFd executable(fd);
  // Opened by pid: only if the pidfd still names pid was that the process that connected.
  auto confirmed = confirmPid(pidfd, pid);
  if (!confirmed) return confirmed.error();
  return executable;
}

Result<bool> samePidfdProcess(int a, int b) {
  struct statfs fs {};
  if (::fstatfs(a, &fs) == 0 && fs.f_type == kPidfsMagic) {
    auto first = idOfFd(a);
    auto second = idOfFd(b);
    if (!first) return first.error();
    if (!second) return second.error();
    return *first == *second;
  }
  // Anonymous-inode pidfds all share one inode: compare what they name instead.
  auto first = pidOfPidfd(a);
  auto second = pidOfPidfd(b);
  if (!first) return first.error();
  if (!second) return second.error();
  return *first > 0 && *first == *second;
}

}  // namespace pelio::platform
