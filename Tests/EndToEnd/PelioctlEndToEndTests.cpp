// pelioctl, the signed build output, against the real helper started by socket activation.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "Support/IdleChild.h"
#include "Support/ToolRun.h"
#include "PelioShared/ProcessRow.h"

extern char** environ;

namespace pelio {
namespace {

using testing::HelperHarness;
using testing::IdleChild;
using testing::TempDir;
using testing::ToolRun;
using testing::runTool;

std::string pelioctlPath() { return std::string(PELIO_BUILD_DIR) + "/Sources/pelioctl"; }

// Runs pelioctl with stdin from stdinFile (or /dev/null), stdout and stderr into files of dir,
// and reaps it.
ToolRun runPelioctl(const TempDir& dir, std::vector<std::string> arguments, const std::string& stdinFile = "/dev/null") {
  arguments.insert(arguments.begin(), pelioctlPath());
  return runTool(std::move(arguments), dir.file("pelioctl.out"), dir.file("pelioctl.err"), stdinFile);
}

class PelioctlEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = new HelperHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(::access(pelioctlPath().c_str(), X_OK), 0) << "no pelioctl at " << pelioctlPath();
    ASSERT_TRUE(harness_->started()) << harness_->error();
    ASSERT_FALSE(dir_.path().empty());
  }

  ToolRun pelioctl(std::vector<std::string> arguments, const std::string& stdinFile = "/dev/null") {
    arguments.insert(arguments.begin(), "--socket=" + harness_->socketPath());
    return runPelioctl(dir_, std::move(arguments), stdinFile);
  }

  static HelperHarness* harness_;
  TempDir dir_{"pelioctl-e2e"};
};

HelperHarness* PelioctlEndToEndTest::harness_ = nullptr;

TEST_F(PelioctlEndToEndTest, VersionPrintsOne) {
  ToolRun run = pelioctl({"version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1\n");
}

// A client the helper refuses says why when its own file shows it: no signature, or one under
// another identifier. What it cannot see (another signer, another anchor) stays the general words.
TEST_F(PelioctlEndToEndTest, ARefusedClientNamesWhatItsOwnSignatureShows) {
  if (testing::clientGroupId() == static_cast<gid_t>(-1)) GTEST_SKIP() << "the client group does not exist";
  struct Case {
    const char* why;
    const char* identity;
    std::string identifier;
    std::string says;
  };
  const Case cases[] = {
      {"unsigned", "", "", "the helper refused this client: this program is not signed"},
      {"another identifier", "dev", "other.tool",
       "the helper refused this client: this program is signed with the identifier \"other.tool\", not \"" +
           testing::clientIdentifier() + "\""},
      {"another anchor", "tests/other-anchor", testing::clientIdentifier(),
       "the helper refused this client: its executable is not signed, is signed by another identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string copy = dir_.file(std::string("pelioctl-") + (c.identity[0] == '\0' ? "unsigned" : c.identity[0] == 'd' ? "other-identifier" : "other-anchor"));
    ASSERT_EQ(testing::makePeerCopy(pelioctlPath(), copy, c.identity, c.identifier), "");
    if (c.identity[0] == '\0') {
      // The built client is signed: keep only what the signature covers.
      std::string bytes = testing::readWholeFile(copy);
      ASSERT_GT(bytes.size(), 23u);
      std::uint32_t length = 0;
      for (std::size_t i = bytes.size() - 23; i < bytes.size() - 19; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
      ASSERT_LE(length + 23u, bytes.size());
      ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(bytes.size() - 23 - length)), 0);
      ASSERT_EQ(testing::giveClientGroup(copy), "");
    }
    ToolRun run = runTool({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", copy, "--socket=" + harness_->socketPath(), "version"},
                          dir_.file("copy.out"), dir_.file("copy.err"));
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST_F(PelioctlEndToEndTest, SnapshotIsADocumentHoldingThisProcessAndShowPrintsIt) {
  ToolRun run = pelioctl({"snapshot"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto rows = JSONDecoder().decodeSnapshot(run.out);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  const pid_t self = ::getpid();
  auto mine = std::find_if(rows->begin(), rows->end(), [&](const ProcessRow& row) { return row.pid == self; });
  ASSERT_NE(mine, rows->end()) << "pid " << self << " is in the snapshot";
  EXPECT_EQ(mine->ppid, ::getppid());

  const std::string saved = dir_.file("snapshot.json");
  std::ofstream(saved, std::ios::binary) << run.out;
  ToolRun shown = pelioctl({"show", saved});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::istringstream lines(shown.out);
  std::string header;
  std::getline(lines, header);
  EXPECT_TRUE(header.find("PID") != std::string::npos && header.ends_with("NAME")) << header;
  std::size_t count = 0;
  bool foundSelf = false;
  for (std::string line; std::getline(lines, line); ++count) {
    std::istringstream fields(line);
    long pid = 0, ppid = 0;
    fields >> pid >> ppid;
    if (pid == self && ppid == ::getppid()) foundSelf = true;
  }
  EXPECT_EQ(count, rows->size()) << "one line per row";
  EXPECT_TRUE(foundSelf);

  // The same document through standard input gives the same table.
  ToolRun piped = pelioctl({"show", "-"}, saved);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, shown.out);
}

TEST_F(PelioctlEndToEndTest, ShowOfABadDocumentNamesTheMember) {
  const std::string saved = dir_.file("bad.json");
  // A row whose first bad member in declaration order is "threads" (a string, not a number).
  std::ofstream(saved) << R"([{"pid":2,"ppid":1,"name":"x","user":"root","uid":0,"path":"","cpu":0,)"
                       << R"("memory":0,"threads":"many","diskReadPerSec":0,"diskWritePerSec":0,"watts":0,)"
                       << R"("wakeupsPerSec":0,"isStopped":false,"started":0,"cpuTimeSeconds":0,)"
                       << R"("status":"Running","noAccess":false,"isApp":false}])";
  ToolRun run = runPelioctl(dir_, {"show", saved});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("\"threads\""), std::string::npos) << run.err;
}

TEST_F(PelioctlEndToEndTest, SignalStopsAndContinuesAChildOfTheTest) {
  IdleChild child;
  ASSERT_GT(child.pid(), 0);
  ToolRun stop = pelioctl({"signal", "STOP", std::to_string(child.pid())});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "0\n");
  auto stopped = child.awaitChange(WUNTRACED);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(WIFSTOPPED(*stopped));

  ToolRun cont = pelioctl({"signal", "sigcont", std::to_string(child.pid())});
  EXPECT_EQ(cont.status, 0) << cont.err;
  EXPECT_EQ(cont.out, "0\n");
  auto continued = child.awaitChange(WCONTINUED);
  ASSERT_TRUE(continued.has_value());
  EXPECT_TRUE(WIFCONTINUED(*continued));
}

TEST_F(PelioctlEndToEndTest, LinuxNumbersAreTheLocalSignalsAndOthersAreUsageErrors) {
  IdleChild child;
  ASSERT_GT(child.pid(), 0);
  // 19 is SIGSTOP here (the wire's 17); 18 continues it.
  ToolRun stop = pelioctl({"signal", "19", std::to_string(child.pid())});
  EXPECT_EQ(stop.status, 0) << stop.err;
  auto stopped = child.awaitChange(WUNTRACED);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(WIFSTOPPED(*stopped));
  ToolRun cont = pelioctl({"signal", "18", std::to_string(child.pid())});
  EXPECT_EQ(cont.status, 0) << cont.err;
  auto continued = child.awaitChange(WCONTINUED);
  ASSERT_TRUE(continued.has_value());
  EXPECT_TRUE(WIFCONTINUED(*continued));

  ToolRun refused = pelioctl({"signal", "3", std::to_string(child.pid())});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.status, 2);
}

TEST_F(PelioctlEndToEndTest, ANonzeroReplyIsExplainedOnStandardError) {
  // A PID that cannot exist (above the kernel's pid_max) answers "no such process".
  ToolRun gone = pelioctl({"signal", "TERM", "2147483647"});
  EXPECT_EQ(gone.out, "3\n");
  EXPECT_EQ(gone.err, "3: no such process\n");
  EXPECT_EQ(gone.status, 1);
}

TEST_F(PelioctlEndToEndTest, ReniceSetsTheChildsPriority) {
  IdleChild child;
  ASSERT_GT(child.pid(), 0);
  ToolRun run = pelioctl({"renice", "-3", std::to_string(child.pid())});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0\n");
  errno = 0;
  int priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid()));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(priority, -3);

  ToolRun refused = pelioctl({"renice", "21", std::to_string(child.pid())});
  EXPECT_EQ(refused.out, "22\n");
  EXPECT_EQ(refused.status, 1);
}

TEST_F(PelioctlEndToEndTest, ARefusedDaemonLabelGivesTwentyTwo) {
  for (const char* label : {"bad label", "com.apple.x", ""}) {
    ToolRun run = pelioctl({"daemon", "enable", label});
    EXPECT_EQ(run.out, "22\n") << "'" << label << "': " << run.err;
    EXPECT_EQ(run.status, 1) << label;
  }
}

TEST_F(PelioctlEndToEndTest, NothingListeningExitsThree) {
  ToolRun run = runPelioctl(dir_, {"--socket", dir_.file("nobody-here"), "version"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("nobody-here"), std::string::npos) << run.err;
}

// A program of another user, or of the client's own user, that listens where the helper would is
// never given a request: pelioctl checks that root holds the other end before it answers the
// challenge, whoever runs it.
TEST(PelioctlImpostorTest, AHelperNotRunByRootIsRefusedBeforeTheHandshake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor as another user";
  constexpr const char* kImpostorUid = "4242";
  struct Case {
    const char* clientUid;  // nullptr: pelioctl runs as root
    const char* why;
  } cases[] = {{nullptr, "a root client"}, {kImpostorUid, "a client of the impostor's own user"}};
  for (const Case& c : cases) {
    TempDir dir("pelioctl-impostor");
    ASSERT_FALSE(dir.path().empty());
    // The impostor's own directory, as a user-writable socket directory would be.
    ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4242), 0);
    const std::string socket = dir.file("socket");
    const std::string impostorOut = dir.file("impostor.out");
    // Both programs run from copies here, as the build tree may lie where another user cannot
    // reach; the copy of pelioctl is set-group-ID to the client group, as installed.
    const std::string impostorProgram = dir.file("impostor-helper");
    const std::string pelioctl = dir.file("pelioctl");
    ASSERT_EQ(testing::makePeerCopy(testing::testProgram("impostor-helper"), impostorProgram, "", ""), "");
    ASSERT_EQ(testing::makePeerCopy(pelioctlPath(), pelioctl, "", ""), "");
    ASSERT_EQ(testing::giveClientGroup(pelioctl), "");
    // Run by another user, from a copy only that user may run.
    if (c.clientUid) {
      ASSERT_EQ(testing::peerCopyFor(pelioctl, pelioctl, static_cast<unsigned>(std::stoul(c.clientUid))), "");
    }
    std::vector<std::string> impostor = {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", impostorProgram,
                                         socket};
    std::thread listening([&] {
      ToolRun run = runTool(impostor, impostorOut, dir.file("impostor.err"));
      EXPECT_EQ(run.status, 0) << run.err;
    });
    for (int i = 0; i < 2000 && ::access(socket.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // LeakSanitizer cannot run in a set-group-ID process of an unprivileged user (it cannot trace
    // itself there), and in a sanitizer build would end pelioctl with its own status.
    std::vector<std::string> client = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", pelioctl, "--socket", socket,
                                       "version"};
    if (c.clientUid) {
      client.insert(client.begin(), {"setpriv", std::string("--reuid=") + c.clientUid,
                                     std::string("--regid=") + c.clientUid, "--clear-groups"});
    }
    ToolRun run = runTool(client, dir.file("pelioctl.out"), dir.file("pelioctl.err"));
    listening.join();
    EXPECT_EQ(run.status, 3) << c.why << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.why;
    EXPECT_NE(run.err.find("owned by uid 4242, not root"), std::string::npos) << c.why << ": " << run.err;
    EXPECT_EQ(testing::readWholeFile(impostorOut), "silent\n") << c.why << ": the client answered the impostor";
  }
}

// pelioctl hands the commands that read snapshots to pelioctl-view in its own directory, and only
// to a file owned by its own owner that nobody else may write: a directory where someone placed a
// copy (or a hard link) of pelioctl cannot supply another program in its place.
TEST(PelioctlViewProgramTest, RunsOnlyAViewOwnedLikeItselfAndWritableByNoOneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the planted program another owner";
  namespace fs = std::filesystem;
  enum class Plant { realCopy, otherOwner, groupWritable, symlink, missing };
  struct Case {
    Plant plant;
    const char* message;  // what pelioctl says; the real view's own complaint for realCopy
  } cases[] = {
      {Plant::realCopy, "pelioctl: show: /dev/null: "},
      {Plant::otherOwner, "is not owned by the owner of this program"},
      {Plant::groupWritable, "is not owned by the owner of this program"},
      {Plant::symlink, "cannot open"},
      {Plant::missing, "cannot open"},
  };
  for (const Case& c : cases) {
    TempDir dir("pelioctl-view");
    ASSERT_FALSE(dir.path().empty());
    fs::copy_file(pelioctlPath(), dir.file("pelioctl"));
    fs::permissions(dir.file("pelioctl"), fs::perms(0755));
    const std::string view = dir.file("pelioctl-view");
    const std::string planted = dir.file("planted");
    {
      std::ofstream script(planted);
      script << "#!/bin/sh\necho hijacked\n";
    }
    fs::permissions(planted, fs::perms(0755));
    switch (c.plant) {
      case Plant::realCopy:
        fs::copy_file(std::string(PELIO_BUILD_DIR) + "/Sources/pelioctl-view", view);
        fs::permissions(view, fs::perms(0755));
        break;
      case Plant::otherOwner:
        fs::rename(planted, view);
        ASSERT_EQ(::chown(view.c_str(), 4242, 4242), 0);
        break;
      case Plant::groupWritable:
        fs::rename(planted, view);
        fs::permissions(view, fs::perms(0775));
        break;
      case Plant::symlink:
        fs::create_symlink(planted, view);
        break;
      case Plant::missing:
        break;
    }
    ToolRun run = runTool({dir.file("pelioctl"), "show", "/dev/null"}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(run.status, 1) << static_cast<int>(c.plant) << ": " << run.err;
    EXPECT_EQ(run.out.find("hijacked"), std::string::npos) << static_cast<int>(c.plant);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << static_cast<int>(c.plant) << ": " << run.err;
  }
}

}  // namespace
}  // namespace pelio
