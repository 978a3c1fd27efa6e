// Tests of the check that a peer's executable, opened through /proc, is the file it runs.
#include "PelioPlatform/linux/RunningExecutable.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EndToEnd/SignedPeers.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "Support/TempDir.h"

namespace pelio::platform {
namespace {

using testing::ChildProcess;
using testing::testProgram;

std::string auxv(const std::vector<std::pair<unsigned long, unsigned long>>& entries) {
  std::string bytes;
  for (auto [key, value] : entries) {
    bytes.append(reinterpret_cast<const char*>(&key), sizeof(key));
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  return bytes;
}

TEST(RunningExecutableTest, AuxvValueIsFoundBeforeTheEndAndOnlyThere) {
  std::string text = auxv({{AT_PHDR, 0x1040}, {AT_ENTRY, 0x55d0c0de1000}, {AT_NULL, 0}, {AT_BASE, 7}});
  EXPECT_EQ(parseAuxvValue(text, AT_ENTRY), 0x55d0c0de1000u);
  EXPECT_EQ(parseAuxvValue(text, AT_BASE), std::nullopt) << "past AT_NULL";
  EXPECT_EQ(parseAuxvValue(text.substr(0, text.size() / 2 - 1), AT_ENTRY), std::nullopt) << "cut short";
  EXPECT_EQ(parseAuxvValue("", AT_ENTRY), std::nullopt);
}

TEST(RunningExecutableTest, MappingAtAnAddress) {
  const std::string maps =
      "55d0c0de0000-55d0c0de1000 r--p 00000000 fe:01 1835029                    /usr/bin/prog\n"
      "55d0c0de1000-55d0c0de9000 r-xp 00001000 fe:01 1835029                    /usr/bin/prog (deleted)\n"
      "55d0c0e00000-55d0c0e21000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f12a0000000-7f12a0001000 r-xp 00000000 00:1f 42                         /tmp/my file\n";
  struct Case {
    std::uint64_t address;
    std::optional<MappedFile> expected;
    const char* what;
  };
  const Case cases[] = {
      {0x55d0c0de1000, MappedFile{0xfe, 0x01, 1835029}, "first byte of the text"},
      {0x55d0c0de8fff, MappedFile{0xfe, 0x01, 1835029}, "last byte of the text"},
      {0x55d0c0de9000, std::nullopt, "just past it: nothing mapped"},
      {0x55d0c0e00100, std::nullopt, "anonymous memory is no file"},
      {0x7f12a0000010, MappedFile{0x00, 0x1f, 42}, "a path with a space"},
      {0x1000, std::nullopt, "below every mapping"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMappingAt(maps, c.address), c.expected) << c.what;
  }
  EXPECT_EQ(parseMappingAt("zz-55d0c0de9000 r-xp 0 fe:01 5 /x\n" + maps, 0x55d0c0de1000), std::nullopt)
      << "a malformed line ends the search";
}

TEST(RunningExecutableTest, MountDeviceById) {
  const std::string mountinfo =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "281 28 0:52 / /tmp/merged rw,relatime - overlay overlay rw,lowerdir=a,upperdir=b,workdir=c\n";
  EXPECT_EQ(parseMountDevice(mountinfo, 28), (MappedFile{254, 0, 0}));
  EXPECT_EQ(parseMountDevice(mountinfo, 281), (MappedFile{0, 52, 0}));
  EXPECT_EQ(parseMountDevice(mountinfo, 2), std::nullopt) << "a prefix of an id is not the id";
  EXPECT_EQ(parseMountDevice(mountinfo, 99), std::nullopt);
}

TEST(RunningExecutableTest, OverlayFuseAndNetworkFileSystemsAreRefused) {
  struct Case {
    std::int64_t magic;
    const char* name;  // nullptr: admitted
  };
  const Case cases[] = {
      {0x794c7630, "overlay"}, {0x65735546, "FUSE"}, {0x6969, "NFS"}, {0xfe534d42, "SMB2"},
      {0xff534d42, "CIFS"},    {0x01021997, "9P"},   {0xef53, nullptr}, {0x01021994, nullptr},
      {0x9123683e, nullptr},   {0x58465342, nullptr},
  };
  for (const auto& c : cases) {
    auto name = refusedFileSystemName(c.magic);
    if (c.name == nullptr) {
      EXPECT_EQ(name, std::nullopt) << std::hex << c.magic;
    } else {
      EXPECT_EQ(name, c.name) << std::hex << c.magic;
    }
  }
}

UniqueFd pidfdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A started peer-idle (or a copy of it) once it is ready: its pidfd and the file its /proc/PID/exe
// opens.
struct OpenedPeer {
  std::unique_ptr<ChildProcess> child;
  UniqueFd pidfd;
  UniqueFd executable;
};

void startAndOpen(const std::string& program, OpenedPeer& peer) {
  peer.child = ChildProcess::start({program});
  ASSERT_TRUE(peer.child);
  ASSERT_EQ(peer.child->readLine(), "ready");
  peer.pidfd = pidfdOf(peer.child->pid());
  ASSERT_TRUE(peer.pidfd);
  const std::string exe = "/proc/" + std::to_string(peer.child->pid()) + "/exe";
  peer.executable = UniqueFd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(peer.executable);
}

TEST(RunningExecutableTest, ALiveProcessRunsItsExecutableAndNotAnotherFile) {
  OpenedPeer peer;
  ASSERT_NO_FATAL_FAILURE(startAndOpen(testProgram("peer-idle"), peer));
  auto& child = peer.child;
  UniqueFd& pidfd = peer.pidfd;
  UniqueFd& executable = peer.executable;
  auto running = checkRunningExecutable(pidfd.get(), child->pid(), executable.get());
  EXPECT_TRUE(running.ok()) << running.error().message;

  // The same bytes in another file are not the file it runs.
  UniqueFd other(::open(testProgram("peer-client").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_FALSE(checkRunningExecutable(pidfd.get(), child->pid(), other.get()).ok());

  // Once the process is gone nothing about it holds.
  pid_t pid = child->pid();
  child.reset();
  EXPECT_FALSE(checkRunningExecutable(pidfd.get(), pid, executable.get()).ok());
}

// A process that runs a file reached through another process's root, on a mount only that other
// process's namespace has, does not run a file of its own namespace: its pid's /proc/PID/exe may
// be any file the other namespace's owner chose.
TEST(RunningExecutableTest, AFileOnAMountOfAnotherNamespaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The owner of the other namespace: a tmpfs on dir with a copy of the program, seen only there.
  auto owner = ChildProcess::start(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs tmpfs '" + dir.path() + "' && cp '" + testProgram("peer-idle") + "' '" + dir.path() +
           "/peer-idle' && echo ready && exec sleep 600"});
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->readLine(), "ready");
  const std::string reached = "/proc/" + std::to_string(owner->pid()) + "/root" + dir.path() + "/peer-idle";
  OpenedPeer peer;
  ASSERT_NO_FATAL_FAILURE(startAndOpen(reached, peer));
  auto running = checkRunningExecutable(peer.pidfd.get(), peer.child->pid(), peer.executable.get());
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().code, EPERM);
  EXPECT_NE(running.error().message.find("not on a mount of its own mount namespace"), std::string::npos)
      << running.error().message;
}

// The other way round: a process in a mount namespace of its own (made by root, so owned by our
// user namespace) that runs a file from a mount only that namespace has runs a file of its own
// namespace, and is told apart from one that reached a mount of ours.
TEST(RunningExecutableTest, AFileOnAMountOnlyItsOwnNamespaceHasIsTheFileItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  OpenedPeer peer;
  peer.child = ChildProcess::start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                    "mount -t tmpfs tmpfs '" + dir.path() + "' && cp '" + testProgram("peer-idle") +
                                        "' '" + dir.path() + "/peer-idle' && exec '" + dir.path() + "/peer-idle'"});
  ASSERT_TRUE(peer.child);
  ASSERT_EQ(peer.child->readLine(), "ready");
  peer.pidfd = pidfdOf(peer.child->pid());
  ASSERT_TRUE(peer.pidfd);
  peer.executable = UniqueFd(::open(("/proc/" + std::to_string(peer.child->pid()) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(peer.executable);
  auto running = checkRunningExecutable(peer.pidfd.get(), peer.child->pid(), peer.executable.get());
  EXPECT_TRUE(running.ok()) << running.error().message;
}

}  // namespace
}  // namespace pelio::platform
