// Asks the kernel about one mount by its id, through statmount and the namespace ioctls.
#include "MountQueries.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {
namespace {

// Headers older than the kernel lack these; the values are the kernel's ABI.
// statx: the mount's 64-bit id that is never reused (from 6.8).
constexpr unsigned kStatxMountIdUnique = 0x4000;
// The statmount system call (from 6.8, the same number on every architecture) and its request
// with a mount namespace (from 6.11).
constexpr long kSysStatmount = 457;
struct MountIdRequest {
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mountId;
  std::uint64_t param;
  std::uint64_t mountNamespaceId;
};
static_assert(sizeof(MountIdRequest) == 32);
constexpr std::uint64_t kStatmountSuperblockBasic = 0x1;
constexpr std::uint64_t kStatmountMountOptions = 0x80;
// Offsets in struct statmount, whose fixed part is 512 bytes; its strings follow, each at the
// offset its field gives from there.
constexpr std::size_t kStatmountFixedSize = 512;
constexpr std::size_t kOffsetOptions = 4;
constexpr std::size_t kOffsetMask = 8;
constexpr std::size_t kOffsetDeviceMajor = 16;
constexpr std::size_t kOffsetDeviceMinor = 20;
constexpr std::size_t kOffsetMagic = 24;
// NS_GET_MNTNS_ID: _IOR(0xb7, 0x5, __u64), from 6.11.
constexpr unsigned long kNsGetMountNamespaceId = (2ul << 30) | (8ul << 16) | (0xb7ul << 8) | 5;
constexpr long kProcSuperMagic = 0x9fa0;
constexpr std::size_t kMaxStatmountBytes = 64 * 1024;

// What a kernel without a call or an ioctl answers.
bool unsupported(int code) {
  return code == ENOSYS || code == ENOTTY || code == EINVAL || code == E2BIG || code == EOPNOTSUPP;
}

template <typename T>
T fieldAt(const std::vector<unsigned char>& buffer, std::size_t offset) {
  T value{};
  std::memcpy(&value, buffer.data() + offset, sizeof(value));
  return value;
}

}  // namespace

Result<std::uint64_t> mountNamespaceId(int namespaceFd) {
  std::uint64_t id = 0;
  if (::ioctl(namespaceFd, kNsGetMountNamespaceId, &id) != 0) {
    if (unsupported(errno)) return Error{EOPNOTSUPP, "this kernel does not tell a mount namespace's id"};
    return systemError("NS_GET_MNTNS_ID");
  }
  return id;
}

Result<std::uint64_t> uniqueMountIdOf(int fd) {
  struct statx file {};
  if (::statx(fd, "", AT_EMPTY_PATH, kStatxMountIdUnique, &file) != 0) return systemError("statx");
  if ((file.stx_mask & kStatxMountIdUnique) == 0) return Error{EOPNOTSUPP, "this kernel has no unique mount ids"};
  return file.stx_mnt_id;
}

Result<std::optional<MountFacts>> statMount(std::uint64_t uniqueMountId, std::uint64_t namespaceId, bool withOptions) {
  MountIdRequest request{};
  request.size = sizeof(request);
  request.mountId = uniqueMountId;
  request.param = kStatmountSuperblockBasic | (withOptions ? kStatmountMountOptions : 0);
  request.mountNamespaceId = namespaceId;
  std::vector<unsigned char> buffer(withOptions ? 4096 : kStatmountFixedSize);
  for (;;) {
    long rc = ::syscall(kSysStatmount, &request, buffer.data(), buffer.size(), 0);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if (errno == EOVERFLOW && buffer.size() < kMaxStatmountBytes) {
      buffer.assign(buffer.size() * 4, 0);
      continue;
    }
    if (errno == ENOENT) return std::optional<MountFacts>();
    // A process without the right over that namespace reads its mountinfo instead.
    if (unsupported(errno) || errno == EPERM) return Error{EOPNOTSUPP, "statmount cannot answer"};
    return systemError("statmount");
  }
  const auto mask = fieldAt<std::uint64_t>(buffer, kOffsetMask);
  if ((mask & kStatmountSuperblockBasic) == 0) return Error{EOPNOTSUPP, "statmount told no superblock"};
  MountFacts facts;
  facts.deviceMajor = fieldAt<std::uint32_t>(buffer, kOffsetDeviceMajor);
  facts.deviceMinor = fieldAt<std::uint32_t>(buffer, kOffsetDeviceMinor);
  facts.magic = fieldAt<std::uint64_t>(buffer, kOffsetMagic);
  if (withOptions && (mask & kStatmountMountOptions) != 0) {
    const std::size_t size = std::min<std::size_t>(fieldAt<std::uint32_t>(buffer, 0), buffer.size());
    const std::size_t at = kStatmountFixedSize + fieldAt<std::uint32_t>(buffer, kOffsetOptions);
    if (at < size) {
      const char* text = reinterpret_cast<const char*>(buffer.data() + at);
      facts.superOptions.assign(text, ::strnlen(text, size - at));
    }
  } else if (withOptions) {
    // A file system without options of its own leaves the field out on some kernels.
    facts.superOptions.clear();
  }
  return std::optional<MountFacts>(std::move(facts));
}

Result<std::optional<std::string>> procSuperOptionsOf(pid_t pid, int namespaceFd) {
  auto namespaceId = mountNamespaceId(namespaceFd);
  if (!namespaceId) return namespaceId.error();
  // The topmost mount at its /proc, reached through its own root without following a link.
  const std::string rootPath = "/proc/" + std::to_string(pid) + "/root";
  UniqueFd root(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return systemError("open " + rootPath);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  UniqueFd procDirectory(static_cast<int>(::syscall(SYS_openat2, root.get(), "proc", &how, sizeof(how))));
  if (!procDirectory) {
    if (errno == ENOSYS) return Error{EOPNOTSUPP, "no openat2"};
    // No /proc directory there (or a link in its place): no proc mount at /proc.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) return std::optional<std::string>();
    return systemError("open " + rootPath + "/proc");
  }
  struct statfs fileSystem {};
  if (::fstatfs(procDirectory.get(), &fileSystem) != 0) return systemError("fstatfs");
  if (fileSystem.f_type != kProcSuperMagic) return std::optional<std::string>();
  auto mountId = uniqueMountIdOf(procDirectory.get());
  if (!mountId) return mountId.error();
  auto mount = statMount(*mountId, *namespaceId, true);
  if (!mount) return mount.error();
  // A proc mount of another namespace, reached through a root that is not its own.
  if (!mount->has_value()) return std::optional<std::string>();
  return std::optional<std::string>((*mount)->superOptions);
}

}  // namespace pelio::platform
