// Paths and names of processes whose executable is gone or was never a file, read from /proc.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessSampler.h"
#include "Support/ChildProcess.h"
#include "Support/Files.h"
#include "Support/TempDir.h"

extern char** environ;

namespace pelio::platform {
namespace {

using testing::Child;

const std::string kIdle = testing::programPath("proc-idle");

// Runs the program held by fd, as fexecve does: the file need have no name.
void execDescriptor(int fd) {
  char name[] = "proc-idle";
  char* argv[] = {name, nullptr};
  ::fexecve(fd, argv, environ);
}

// The process's command name as the kernel keeps it.
std::string commandName(pid_t pid) {
  std::string name = testing::readWholeFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

struct Seen {
  std::optional<std::string> sourcePath;  // a source's answer, none when its query failed
  std::string path;     // the row's
  std::string name;
};

// What a fresh source and a sampler over another one say about pid.
Seen readProcess(pid_t pid) {
  Seen seen;
  const auto source = makeProcessSource();
  if (const Result<std::string_view> path = source->executablePath(pid)) seen.sourcePath = std::string(*path);
  ProcessSampler sampler(makeProcessSource());
  for (const ProcessRow& row : sampler.sample()) {
    if (row.pid != pid) continue;
    seen.path = row.path;
    seen.name = row.name;
  }
  return seen;
}

TEST(ExecutablePath, ADeletedExecutableKeepsItsPathAndName) {
  testing::TempDir dir("pelio-deleted-exe");
  ASSERT_FALSE(dir.path().empty());
  // A name that is not the command name the kernel keeps (15 characters at most), so the row's
  // name can only come from the path.
  const std::string copy = std::filesystem::canonical(dir.path()).string() + "/idle copy, soon deleted";
  std::filesystem::copy_file(kIdle, copy);
  auto child = Child::runExecuting([&] {
    char* argv[] = {const_cast<char*>(copy.c_str()), nullptr};
    ::execv(copy.c_str(), argv);
  });
  ASSERT_TRUE(child);
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  // The kernel now marks the link, which is what the source must see through.
  char link[4096];
  const ssize_t length = ::readlink(("/proc/" + std::to_string(child->pid) + "/exe").c_str(), link, sizeof link);
  ASSERT_GT(length, 0);
  ASSERT_EQ(std::string(link, static_cast<std::size_t>(length)), copy + " (deleted)");

  const Seen seen = readProcess(child->pid);
  EXPECT_EQ(seen.sourcePath, copy);
  EXPECT_EQ(seen.path, copy);
  EXPECT_EQ(seen.name, "idle copy, soon deleted");
}

TEST(ExecutablePath, AProgramThatIsNoFileHasNoPathAndItsCommandName) {
  testing::TempDir dir("pelio-fileless-exe");
  ASSERT_FALSE(dir.path().empty());
  const std::string program = testing::readWholeFile(kIdle);
  ASSERT_FALSE(program.empty());
  auto fill = [&](int fd) { return ::write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size()); };

  struct Case {
    const char* why;
    std::function<int()> makeFile;  // a read-only descriptor of a copy of proc-idle, or -1
  };
  const Case cases[] = {
      {"a memfd, sealed as a loader would",
       [&] {
         const int fd = ::memfd_create("sealed-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
         if (fd < 0 || !fill(fd)) return -1;
         ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
         return fd;
       }},
      {"an O_TMPFILE file, never linked",
       [&] {
         const int writable = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
         if (writable < 0 || !fill(writable)) return -1;
         // Opened again read-only, so that no writer is left when it is executed.
         const int fd = ::open(("/proc/self/fd/" + std::to_string(writable)).c_str(), O_RDONLY | O_CLOEXEC);
         ::close(writable);
         return fd;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const int fd = c.makeFile();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto child = Child::runExecuting([&] { execDescriptor(fd); });
    ::close(fd);
    ASSERT_TRUE(child);
    const Seen seen = readProcess(child->pid);
    EXPECT_EQ(seen.sourcePath, std::nullopt) << "a failed path query";
    EXPECT_EQ(seen.path, "");
    const std::string comm = commandName(child->pid);
    ASSERT_FALSE(comm.empty());
    EXPECT_EQ(seen.name, comm);
  }
}

}  // namespace
}  // namespace pelio::platform
