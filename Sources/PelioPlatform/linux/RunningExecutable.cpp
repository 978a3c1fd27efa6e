// Checks that a peer's executable, as opened through /proc, is the file its process runs.
#include "RunningExecutable.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "MountQueries.h"
#include "PeerIdentity.h"
#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {
namespace {

// Bounds on what is read of a peer's /proc files. Only a process that holds the client group gets
// this far, but the reads stay bounded all the same.
constexpr std::size_t kMaxAuxvBytes = 64 * 1024;
constexpr std::size_t kMaxMapsBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxMountinfoBytes = 16 * 1024 * 1024;

// Splits off the next field separated by one of `separators`; empty at the end.
std::string_view nextField(std::string_view& text, std::string_view separators = " ") {
  std::size_t start = text.find_first_not_of(separators);
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  std::size_t end = text.find_first_of(separators);
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

template <typename T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "major:minor", both in the base given.
std::optional<MappedFile> parseDevice(std::string_view text, int base) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  MappedFile device;
  if (!parseNumber(text.substr(0, colon), device.major, base) || !parseNumber(text.substr(colon + 1), device.minor, base)) {
    return std::nullopt;
  }
  return device;
}

// Each line of text in turn, without its newline; false from f stops.
template <typename F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!f(line)) return;
  }
}

struct NamedMagic {
  std::uint32_t magic;
  std::string_view name;
};

// From the kernel's magic.h and the file systems' own headers.
constexpr NamedMagic kRefusedFileSystems[] = {
    {0x794c7630, "overlay"},     {0x65735546, "FUSE"},        {0x00006969, "NFS"},
    {0x0000517b, "SMB"},         {0xfe534d42, "SMB2"},        {0xff534d42, "CIFS"},
    {0x00c36400, "Ceph"},        {0x5346414f, "AFS"},         {0x6b414653, "AFS"},
    {0x01021997, "9P"},          {0x73757245, "Coda"},        {0x0000564c, "NCP"},
    {0x20030528, "OrangeFS"},    {0x0bd00bd0, "Lustre"},
};

// Headers older than the kernel lack this; the values are the kernel's ABI.
// PROCMAP_QUERY on /proc/PID/maps: _IOWR('f', 17, struct procmap_query), from 6.11. With no flags
// it answers the mapping that covers the address, or ENOENT.
struct ProcmapQuery {
  std::uint64_t size;
  std::uint64_t flags;
  std::uint64_t address;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t vmaFlags;
  std::uint64_t pageSize;
  std::uint64_t offset;
  std::uint64_t inode;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint32_t nameSize;
  std::uint32_t buildIdSize;
  std::uint64_t nameAddress;
  std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);
constexpr unsigned long kProcmapQuery = (3ul << 30) | (sizeof(ProcmapQuery) << 16) | (0x66ul << 8) | 17;

// What a kernel without a call or ioctl answers, so that the text of /proc is read instead.
bool unsupported(int code) { return code == ENOSYS || code == ENOTTY || code == EINVAL || code == E2BIG || code == EOPNOTSUPP; }

// The file mapped at address in process pid, asked of its maps file for that one mapping; none
// when no file mapping holds it. Reads the whole text where the kernel cannot answer one query.
Result<std::optional<MappedFile>> mappingAt(const std::string& proc, std::uint64_t address) {
  const std::string path = proc + "/maps";
  UniqueFd maps(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!maps) return systemError("open " + path);
  ProcmapQuery query{};
  query.size = sizeof(query);
  query.address = address;
  int rc;
  do {
    rc = ::ioctl(maps.get(), kProcmapQuery, &query);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    if (query.inode == 0) return std::optional<MappedFile>();
    return std::optional<MappedFile>(MappedFile{query.deviceMajor, query.deviceMinor, query.inode});
  }
  if (errno == ENOENT) return std::optional<MappedFile>();
  if (!unsupported(errno)) return systemError("PROCMAP_QUERY " + path);
  auto text = readProcFile(path, kMaxMapsBytes);
  if (!text) return text.error();
  return parseMappingAt(*text, address);
}

// The superblock's device of the mount that holds the executable, when that mount is one of the
// mount namespace open at namespaceFd (that of process pid); none when it is not.
Result<std::optional<MappedFile>> mountDeviceOf(const std::string& proc, int namespaceFd, int executableFd) {
  auto namespaceId = mountNamespaceId(namespaceFd);
  auto mountId = namespaceId ? uniqueMountIdOf(executableFd) : Result<std::uint64_t>(namespaceId.error());
  auto mount = mountId ? statMount(*mountId, *namespaceId, false) : Result<std::optional<MountFacts>>(mountId.error());
  if (mount) {
    if (!mount->has_value()) return std::optional<MappedFile>();
    return std::optional<MappedFile>(MappedFile{(*mount)->deviceMajor, (*mount)->deviceMinor, 0});
  }
  if (mount.error().code != EOPNOTSUPP) return mount.error();
  // The namespace's whole table: mountinfo lists the mounts by their reused ids.
  struct statx file {};
  if (::statx(executableFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0) return systemError("statx");
  if ((file.stx_mask & STATX_MNT_ID) == 0) return Error{ENOTSUP, "this kernel does not tell a file's mount"};
  auto mountinfo = readProcFile(proc + "/mountinfo", kMaxMountinfoBytes);
  if (!mountinfo) return mountinfo.error();
  return parseMountDevice(*mountinfo, file.stx_mnt_id);
}

// Fails unless the mount namespace open at mountNamespace (that of process pid) belongs to our own
// user namespace.
Status checkMountNamespaceOwner(pid_t pid, int mountNamespace) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
  UniqueFd owner(::ioctl(mountNamespace, NS_GET_USERNS));
  if (!owner) return systemError("the owner of " + path);
  ::fcntl(owner.get(), F_SETFD, FD_CLOEXEC);
  struct stat ownerStat {};
  if (::fstat(owner.get(), &ownerStat) != 0) return systemError("fstat");
  auto ours = ownNamespace("user");
  if (!ours) return ours.error();
  if (!(FileIdentity{ownerStat.st_dev, ownerStat.st_ino} == *ours)) {
    return Error{EPERM, "the mount namespace of process " + std::to_string(pid) + " belongs to another user namespace"};
  }
  return success();
}

}  // namespace

std::optional<std::uint64_t> parseAuxvValue(std::string_view auxv, std::uint64_t type) {
  constexpr std::size_t kWord = sizeof(unsigned long);
  for (std::size_t at = 0; at + 2 * kWord <= auxv.size(); at += 2 * kWord) {
    unsigned long key = 0;
    unsigned long value = 0;
    std::memcpy(&key, auxv.data() + at, kWord);
    std::memcpy(&value, auxv.data() + at + kWord, kWord);
    if (key == AT_NULL) return std::nullopt;
    if (key == type) return value;
  }
  return std::nullopt;
}

std::optional<MappedFile> parseMappingAt(std::string_view maps, std::uint64_t address) {
  std::optional<MappedFile> found;
  // start-end perms offset major:minor inode [path], addresses and device in hex
  forEachLine(maps, [&](std::string_view line) {
    std::string_view range = nextField(line);
    std::size_t dash = range.find('-');
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (dash == std::string_view::npos || !parseNumber(range.substr(0, dash), start, 16) ||
        !parseNumber(range.substr(dash + 1), end, 16)) {
      return false;  // malformed: nothing in it can be trusted
    }
    if (address < start || address >= end) return true;
    nextField(line);  // perms
    nextField(line);  // offset
    auto device = parseDevice(nextField(line), 16);
    std::uint64_t inode = 0;
    if (device && parseNumber(nextField(line), inode) && inode != 0) {
      found = MappedFile{device->major, device->minor, inode};
    }
    return false;
  });
  return found;
}

std::optional<MappedFile> parseMountDevice(std::string_view mountinfo, std::uint64_t mountId) {
  std::optional<MappedFile> found;
  // id parent major:minor root mountpoint ..., numbers in decimal
  forEachLine(mountinfo, [&](std::string_view line) {
    std::uint64_t id = 0;
    if (!parseNumber(nextField(line), id) || id != mountId) return true;
    nextField(line);  // parent
    found = parseDevice(nextField(line), 10);
    return false;
  });
  return found;
}

std::optional<std::string_view> refusedFileSystemName(std::int64_t magic) {
  for (const auto& entry : kRefusedFileSystems) {
    if (static_cast<std::uint32_t>(magic) == entry.magic) return entry.name;
  }
  return std::nullopt;
}

Result<UniqueFd> openMountNamespace(int pidfd, pid_t pid) {
  // PIDFD_GET_MNT_NAMESPACE: _IO(0xFF, 3). No /proc entry of the process is looked up for it.
  constexpr unsigned long kPidfdGetMountNamespace = (0xFFul << 8) | 3;
  int fd;
  do {
    fd = ::ioctl(pidfd, kPidfdGetMountNamespace, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    UniqueFd owned(fd);
    // The kernel opens namespace descriptors close-on-exec; make sure of it on any kernel.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return owned;
  }
  if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) return systemError("PIDFD_GET_MNT_NAMESPACE");
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
  UniqueFd mountNamespace(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mountNamespace) return systemError("open " + path);
  return mountNamespace;
}

Status checkRunningExecutable(int pidfd, pid_t pid, int executableFd) {
  auto mountNamespace = openMountNamespace(pidfd, pid);
  if (!mountNamespace) return mountNamespace.error();
  return checkRunningExecutable(pidfd, pid, executableFd, mountNamespace->get());
}

Status checkRunningExecutable(int pidfd, pid_t pid, int executableFd, int mountNamespaceFd) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string who = "process " + std::to_string(pid);

  struct statfs fileSystem {};
  if (::fstatfs(executableFd, &fileSystem) != 0) return systemError("fstatfs");
  if (auto name = refusedFileSystemName(fileSystem.f_type)) {
    return Error{EPERM, "the executable of " + who + " is on " + std::string(*name) + ", which is never admitted"};
  }
  struct statx file {};
  if (::statx(executableFd, "", AT_EMPTY_PATH, STATX_INO, &file) != 0) return systemError("statx");

  // The kernel set the entry point at exec and only a privileged process can change it; the
  // mapping that holds it is the executable's text as mapped, which on an overlay or after a
  // file was replaced is not what /proc/PID/exe opens now.
  auto auxv = readProcFile(proc + "/auxv", kMaxAuxvBytes);
  if (!auxv) return auxv.error();
  auto entry = parseAuxvValue(*auxv, AT_ENTRY);
  if (!entry) return Error{EPERM, who + " has no entry point"};
  auto mapped = mappingAt(proc, *entry);
  if (!mapped) return mapped.error();
  if (!mapped->has_value()) return Error{EPERM, who + " runs no file mapping at its entry point"};

  // A mount of another mount namespace is one the process reached through another process's
  // root (/proc/OTHER/root/...), made inside a user namespace of its own.
  auto mountDevice = mountDeviceOf(proc, mountNamespaceFd, executableFd);
  if (!mountDevice) return mountDevice.error();
  if (!mountDevice->has_value()) {
    return Error{EPERM, "the executable of " + who + " is not on a mount of its own mount namespace"};
  }
  if (auto owner = checkMountNamespaceOwner(pid, mountNamespaceFd); !owner) return owner.error();

  // The maps line names the superblock's device; stat may give another for the same file (a
  // btrfs subvolume), so either is taken, the inode must match in any case.
  const MappedFile opened{file.stx_dev_major, file.stx_dev_minor, file.stx_ino};
  const MappedFile openedOnMount{(*mountDevice)->major, (*mountDevice)->minor, file.stx_ino};
  if (!(**mapped == opened) && !(**mapped == openedOnMount)) {
    return Error{EPERM, who + " does not run the file that " + proc + "/exe opens"};
  }
  // All of it was read by pid: only if the pidfd still names pid was that the process that connected.
  return confirmPid(pidfd, pid);
}

}  // namespace pelio::platform
