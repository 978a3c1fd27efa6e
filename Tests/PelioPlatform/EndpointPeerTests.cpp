// Peer identification and the signature cache behind admission, on children the test started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "PelioPlatform/linux/Admission.h"
#include "PelioPlatform/linux/PeerIdentity.h"

namespace pelio::platform {
namespace {

using pelio::testing::ChildProcess;
using pelio::testing::TempDir;
using pelio::testing::testProgram;

// A failed call gives -1, which callers catch by testing the result. Call it before the child is
// reaped: after that the number may belong to another process, and the pidfd would name that one.
UniqueFd pidfdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A cache that takes a file's answer however recently it changed, for the tests of what it keeps:
// the files here are all made moments before.
SignatureCache settledAtOnce(std::string anchor, std::size_t capacity = 64) {
  return SignatureCache(std::move(anchor), capacity, SignatureCache::kDefaultLifetime, std::chrono::seconds(0));
}

// Three outcomes must stay distinct: a pid, -1 for a process that has ended, and no value for text
// that cannot be trusted to name either.
TEST(FdinfoPidTest, ReadsThePidLine) {
  struct Row {
    const char* text;
    std::optional<pid_t> pid;
    const char* comment;
  };
  // The value must fit pid_t: 99999999999 is past 2147483647 and gives no value instead of a
  // wrapped number. In the last row a plain substring search would find 5 inside "XPid:"; matching
  // at the line start gives 6.
  const Row rows[] = {
      {"pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t1057\nPid:\t4242\nNSpid:\t4242\n", 4242, "a live process"},
      {"pos:\t0\nflags:\t02000002\nPid:\t-1\n", -1, "a process that has ended"},
      {"Pid:\t77", 77, "last line without a newline"},
      {"Pid:  12  \n", 12, "spaces around the value"},
      {"NSpid:\t4242\nTgid:\t1\n", std::nullopt, "no Pid line (not a pidfd)"},
      {"Pid:\t\n", std::nullopt, "an empty value"},
      {"Pid:\t12x\n", std::nullopt, "trailing junk"},
      {"Pid:\t-2\n", std::nullopt, "below -1"},
      {"Pid:\t99999999999\n", std::nullopt, "past the pid range"},
      {"XPid:\t5\nPid:\t6\n", 6, "only a line starting with Pid: counts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    EXPECT_EQ(parseFdinfoPid(row.text), row.pid);
  }
}

TEST(PeerIdentityTest, PidfdNamesItsProcessUntilItEnds) {
  auto child = ChildProcess::start({testProgram("peer-idle")});
  ASSERT_TRUE(child);
  // The line is printed by peer-idle itself, so once it arrives the child is running that program
  // and its executable can be compared below.
  ASSERT_EQ(child->readLine(), "ready");
  pid_t pid = child->pid();
  UniqueFd pidfd = pidfdOf(pid);
  ASSERT_TRUE(pidfd);
  EXPECT_EQ(*pidOfPidfd(pidfd.get()), pid);
  EXPECT_TRUE(checkSameNamespaces(pidfd.get(), pid).ok());

  // The executable opened through the process is the program the test started.
  auto executable = openPeerExecutable(pidfd.get(), pid);
  ASSERT_TRUE(executable.ok()) << executable.error().message;
  struct stat opened {}, program {};
  ASSERT_EQ(::fstat(executable->get(), &opened), 0);
  ASSERT_EQ(::stat(testProgram("peer-idle").c_str(), &program), 0);
  // The inode number tells the program file itself from a copy with the same content.
  EXPECT_EQ(opened.st_ino, program.st_ino);
  EXPECT_EQ(::fcntl(executable->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // peer-idle ends when its input closes. The wait must come before the checks below, because a
  // process that has exited but is not yet reaped still keeps its pid.
  child->closeStdin();
  EXPECT_EQ(child->wait(), 0);
  // Reaped: the pidfd now names no process, and nothing can be opened in its name.
  EXPECT_EQ(*pidOfPidfd(pidfd.get()), -1);
  // The old number may by now be free or in use by an unrelated process; the call must fail in
  // both cases.
  EXPECT_FALSE(openPeerExecutable(pidfd.get(), pid).ok());
}

TEST(PeerIdentityTest, TellsWhetherTwoPidfdsNameTheSameProcess) {
  auto first = ChildProcess::start({testProgram("peer-idle")});
  auto second = ChildProcess::start({testProgram("peer-idle")});
  ASSERT_TRUE(first && second);
  UniqueFd a = pidfdOf(first->pid());
  // A second descriptor for the first child: a and a2 have different numbers, so comparing
  // descriptor values would wrongly call them different processes.
  UniqueFd a2 = pidfdOf(first->pid());
  UniqueFd b = pidfdOf(second->pid());
  ASSERT_TRUE(a && a2 && b);
  EXPECT_TRUE(*samePidfdProcess(a.get(), a2.get()));
  EXPECT_FALSE(*samePidfdProcess(a.get(), b.get()));
}

TEST(PeerIdentityTest, NotAPidfdIsAnError) {
  UniqueFd plain(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(plain);
  // This must be an error and not -1, which would claim that the descriptor names an ended
  // process.
  EXPECT_FALSE(pidOfPidfd(plain.get()).ok());
}

TEST(SignatureCacheTest, AChangedFileIsVerifiedAgain) {
  TempDir dir("pelio-signature-cache");
  std::string path = dir.file("peer");
  ASSERT_EQ(testing::makePeerCopy(testProgram("peer-idle"), path, "dev", testing::clientIdentifier()), "");
  SignatureCache cache = settledAtOnce(testing::readWholeFile(testing::identityDirectory("dev") + "/anchor.pem"));
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto info = cache.verify(fd.get());
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->identifier, testing::clientIdentifier());
    EXPECT_TRUE(info->anchorTrusted);
    ASSERT_TRUE(cache.verify(fd.get()).ok());
    ASSERT_EQ(cache.verifications(), 1u) << "the unchanged file is answered from the cache";
  }
  // Changed in place (same inode and size): the new ctime and mtime must miss the cache.
  ASSERT_TRUE(testing::flipByte(path, 10));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(cache.verify(fd.get()).ok());
}

TEST(SignatureCacheTest, AnswersAnUnchangedFileFromTheCacheUntilItsEntryIsTooOld) {
  TempDir dir("pelio-signature-cache");
  std::string path = dir.file("peer");
  ASSERT_EQ(testing::makePeerCopy(testProgram("peer-idle"), path, "dev", testing::clientIdentifier()), "");
  std::string anchor = testing::readWholeFile(testing::identityDirectory("dev") + "/anchor.pem");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));

  SignatureCache cached = settledAtOnce(anchor);
  EXPECT_TRUE(cached.verify(fd.get()).ok());
  EXPECT_TRUE(cached.verify(again.get()).ok());
  EXPECT_EQ(cached.verifications(), 1u);

  // With no lifetime every answer is verified afresh (so an expired leaf would be noticed).
  SignatureCache fresh(anchor, 64, std::chrono::steady_clock::duration::zero(), std::chrono::seconds(0));
  EXPECT_TRUE(fresh.verify(fd.get()).ok());
  EXPECT_TRUE(fresh.verify(again.get()).ok());
  EXPECT_EQ(fresh.verifications(), 2u);
}

TEST(SignatureCacheTest, HashesOnlyFilesTheCallerAcceptsAndRemembersNeitherItsRefusalsNorAHashCutShort) {
  TempDir dir("pelio-signature-cache");
  std::string ours = dir.file("ours");
  std::string stranger = dir.file("stranger");
  ASSERT_EQ(testing::makePeerCopy(testProgram("peer-idle"), ours, "dev", testing::clientIdentifier()), "");
  ASSERT_EQ(testing::makePeerCopy(testProgram("peer-idle"), stranger, "tests/other-anchor", testing::clientIdentifier()), "");
  SignatureCache cache = settledAtOnce(testing::readWholeFile(testing::identityDirectory("dev") + "/anchor.pem"));
  auto trustedOnly = [](const SigningInfo& info) -> Status {
    if (!info.anchorTrusted) return Error{EPERM, "untrusted"};
    return success();
  };
  UniqueFd strangerFd(::open(stranger.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd oursFd(::open(ours.c_str(), O_RDONLY | O_CLOEXEC));

  EXPECT_FALSE(cache.verify(strangerFd.get(), trustedOnly).ok());
  EXPECT_EQ(cache.hashes(), 0u) << "a file the caller refuses is never hashed";
  // Refused by this caller's rule, not by its signature: another caller may take it.
  EXPECT_TRUE(cache.verify(strangerFd.get()).ok());
  EXPECT_EQ(cache.hashes(), 1u);

  auto late = cache.verify(oursFd.get(), trustedOnly, std::chrono::steady_clock::now());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, ETIMEDOUT);
  EXPECT_TRUE(cache.verify(oursFd.get(), trustedOnly).ok()) << "a hash cut short by the deadline is not remembered";
  EXPECT_EQ(cache.verifications(), 4u);
}

// Writes within one tick of a file system's coarse clock may leave its ctime as it was: an answer
// is kept only for a file that changed long enough ago and did not change while it was read.
TEST(SignatureCacheTest, KeepsNoAnswerForAFileJustChangedOrChangedWhileItWasRead) {
  TempDir dir("pelio-signature-cache");
  std::string path = dir.file("peer");
  ASSERT_EQ(testing::makePeerCopy(testProgram("peer-idle"), path, "dev", testing::clientIdentifier()), "");
  std::string anchor = testing::readWholeFile(testing::identityDirectory("dev") + "/anchor.pem");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));

  SignatureCache justChanged(anchor);
  EXPECT_TRUE(justChanged.verify(fd.get()).ok());
  EXPECT_TRUE(justChanged.verify(fd.get()).ok());
  EXPECT_EQ(justChanged.verifications(), 2u) << "a file made moments ago is verified each time";
  EXPECT_EQ(justChanged.size(), 0u);

  // Rewritten in place between the signature's check and its hash: the answer, whatever it is,
  // is kept under neither the key read before nor the one after.
  SignatureCache rewritten = settledAtOnce(anchor);
  bool flipped = false;
  auto rewrite = [&](const SigningInfo&) -> Status {
    flipped = testing::flipByte(path, 10);
    return success();
  };
  (void)rewritten.verify(fd.get(), rewrite);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(rewritten.size(), 0u);
  ASSERT_TRUE(testing::flipByte(path, 10));
  EXPECT_TRUE(rewritten.verify(fd.get()).ok()) << "the file as it was signed";
  EXPECT_EQ(rewritten.verifications(), 2u);
  EXPECT_EQ(rewritten.size(), 1u);
}

TEST(SignatureCacheTest, StaysWithinItsCapacity) {
  TempDir dir("pelio-signature-cache");
  SignatureCache cache = settledAtOnce("", 3);
  for (int i = 0; i < 10; ++i) {
    std::string path = dir.file("file" + std::to_string(i));
    ASSERT_TRUE(testing::appendBytes(path, "not signed " + std::to_string(i)));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(cache.verify(fd.get()).ok());
    EXPECT_LE(cache.size(), 3u);
  }
}

TEST(SignatureCacheTest, RefusesWhatIsNotARegularFile) {
  SignatureCache cache("");
  // The open succeeds, so the refusal has to come from verify looking at the file type.
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(cache.verify(fd.get()).ok());
}

}  // namespace
}  // namespace pelio::platform
