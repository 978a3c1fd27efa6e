// Who may do what, with real processes of real users through the signed pelioctl and the real
// helper (run as root), and the audit trail the helper writes on standard error.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HelperHarness.h"
#include "PelioShared/ProcessRow.h"
#include "SignedPeers.h"
#include "Support/Files.h"
#include "Support/Nice.h"
#include "Support/ToolRun.h"

namespace pelio {
namespace {

using testing::ChildProcess;
using testing::HelperHarness;
using testing::TempDir;
using testing::ToolRun;

constexpr std::uint32_t kNobody = 65534;
// A uid with no password entry, made up by the test.
constexpr std::uint32_t kMadeUp = 4242;

std::string pelioctlPath() { return std::string(PELIO_BUILD_DIR) + "/Sources/pelioctl"; }
std::string program(const char* name) { return std::string(PELIO_TEST_PROGRAMS_DIR) + "/" + name; }

// The words that run `words` as uid (gid the same, no supplementary groups); root runs them as
// they stand.
std::vector<std::string> as(std::uint32_t uid, std::vector<std::string> words) {
  if (uid == 0) return words;
  const std::string id = std::to_string(uid);
  words.insert(words.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return words;
}

// A test program of the given user that reports SIGUSR1 and SIGUSR2 ("signal N"), or keeps a
// processor busy; killed and reaped at the end.
std::unique_ptr<ChildProcess> startAs(std::uint32_t uid, const char* name, std::vector<std::string> args,
                                      const std::string& ready) {
  std::vector<std::string> words{program(name)};
  words.insert(words.end(), args.begin(), args.end());
  auto child = ChildProcess::start(as(uid, words));
  // The ready line comes from the program itself, so by then it runs under uid.
  if (!child || child->readLine() != ready) return nullptr;
  return child;
}

std::unique_ptr<ChildProcess> reporter(std::uint32_t uid) { return startAs(uid, "helper-threads", {"1"}, "ready 3"); }
std::unique_ptr<ChildProcess> busy(std::uint32_t uid) { return startAs(uid, "proc-busy", {}, "ready"); }

int niceOf(pid_t pid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  return errno == 0 ? nice : 1000;
}

// Lines of the helper's standard error holding every one of the given "KEY=VALUE" words.
std::vector<std::string> auditLines(const std::string& log, const std::vector<std::string>& words) {
  std::vector<std::string> found;
  std::istringstream lines(testing::readWholeFile(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pelio-helper audit: ", 0) != 0) continue;
    std::istringstream fields(line);
    std::vector<std::string> present;
    for (std::string field; fields >> field;) present.push_back(field);
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) {
          return std::find(present.begin(), present.end(), w) != present.end();
        })) {
      found.push_back(line);
    }
  }
  return found;
}

class AuthorizationEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    harness_ = new HelperHarness();
    // Other users must reach the socket; the helper admits by signature and group, not by mode.
    ::chmod(harness_->directory().c_str(), 0755);
    ::chmod(harness_->socketPath().c_str(), 0666);
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper and to run clients as other users";
    ASSERT_TRUE(harness_->started()) << harness_->error();
    ASSERT_FALSE(dir_.path().empty());
    ::chmod(dir_.path().c_str(), 0755);
  }

  // pelioctl run as uid against the test's helper: its exit status and output.
  ToolRun pelioctl(std::uint32_t uid, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {pelioctlPath(), "--socket=" + harness_->socketPath()});
    return testing::runTool(as(uid, arguments), dir_.file("out"), dir_.file("err"));
  }

  // The reply code pelioctl printed for a control request.
  std::string reply(std::uint32_t uid, std::vector<std::string> arguments) {
    ToolRun run = pelioctl(uid, std::move(arguments));
    return run.out.empty() ? "(nothing; " + run.err + ")" : run.out.substr(0, run.out.find('\n'));
  }

  // True when no SIGUSR1 and no SIGKILL reached the reporter: a USR2 sent now is the next thing it
  // reports (a USR1 still pending would come first, and a killed reporter reports nothing).
  static bool untouched(ChildProcess& reporter) {
    if (::kill(reporter.pid(), SIGUSR2) != 0) return false;
    return reporter.readLine() == "signal " + std::to_string(SIGUSR2);
  }

  static std::string log() { return harness_->directory() + "/activator.log"; }

  static HelperHarness* harness_;
  TempDir dir_{"pelio-authz"};
};

HelperHarness* AuthorizationEndToEndTest::harness_ = nullptr;

TEST_F(AuthorizationEndToEndTest, AUserMaySignalItsOwnProcessesAndNoOneElses) {
  auto own = reporter(kNobody);
  auto roots = reporter(0);
  auto strangers = reporter(kMadeUp);
  ASSERT_TRUE(own && roots && strangers);

  EXPECT_EQ(reply(kNobody, {"signal", "USR1", std::to_string(own->pid())}), "0");
  EXPECT_EQ(own->readLine(), "signal " + std::to_string(SIGUSR1));

  // STOP is 17 on the wire and SIGSTOP (19) here: the process stops, and the trail names the
  // signal and the number the kernel got.
  const std::string ownPid = std::to_string(own->pid());
  EXPECT_EQ(reply(kNobody, {"signal", "STOP", ownPid}), "0");
  bool stopped = false;
  for (int attempt = 0; attempt < 500 && !stopped; ++attempt) {
    stopped = testing::stateOf(own->pid()) == 'T';
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(auditLines(log(), {"REQUEST=sendSignal", "SIGNAL=STOP", "KERNEL_SIGNAL=" + std::to_string(SIGSTOP),
                               "TARGET_PID=" + ownPid, "DECISION=allowed", "REPLY=0"})
                .size(),
            1u)
      << testing::readWholeFile(log());
  EXPECT_EQ(reply(kNobody, {"signal", "CONT", ownPid}), "0");

  for (const auto* target : {&roots, &strangers}) {
    const std::string pid = std::to_string((*target)->pid());
    EXPECT_EQ(reply(kNobody, {"signal", "USR1", pid}), "1");
    EXPECT_EQ(reply(kNobody, {"signal", "KILL", pid}), "1");
    EXPECT_TRUE(untouched(**target)) << "pid " << pid;
    EXPECT_EQ(auditLines(log(), {"REQUEST=sendSignal", "PEER_UID=65534", "TARGET_PID=" + pid, "DECISION=refused",
                                 "REPLY=1"})
                  .size(),
              2u)
        << testing::readWholeFile(log());
  }
  // The made-up user cannot reach nobody's process either.
  EXPECT_EQ(reply(kMadeUp, {"signal", "USR1", std::to_string(own->pid())}), "1");
  EXPECT_TRUE(untouched(*own));
  // USR1, STOP and CONT.
  EXPECT_EQ(auditLines(log(), {"REQUEST=sendSignal", "PEER_UID=65534", "TARGET_PID=" + std::to_string(own->pid()),
                               "TARGET_UID=65534", "DECISION=allowed", "REPLY=0"})
                .size(),
            3u);
}

TEST_F(AuthorizationEndToEndTest, AUserMayRaiseItsOwnNiceValueButNotLowerIt) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  auto own = reporter(kNobody);
  ASSERT_TRUE(own);
  const std::string pid = std::to_string(own->pid());
  EXPECT_EQ(reply(kNobody, {"renice", "5", pid}), "0");
  EXPECT_EQ(niceOf(own->pid()), 5);
  EXPECT_EQ(reply(kNobody, {"renice", "4", pid}), "1");
  EXPECT_EQ(reply(kNobody, {"renice", "-20", pid}), "1");
  EXPECT_EQ(niceOf(own->pid()), 5);
  // The range check of the request itself still answers first.
  EXPECT_EQ(reply(kNobody, {"renice", "21", pid}), "22");

  auto roots = reporter(0);
  ASSERT_TRUE(roots);
  EXPECT_EQ(reply(kNobody, {"renice", "10", std::to_string(roots->pid())}), "1");
  EXPECT_EQ(niceOf(roots->pid()), 0);
  EXPECT_EQ(auditLines(log(), {"REQUEST=setPriority", "PEER_UID=65534", "TARGET_PID=" + pid, "DECISION=refused",
                               "REPLY=1"})
                .size(),
            2u);
}

TEST_F(AuthorizationEndToEndTest, AReniceDuringAFloodOfItsUsersRefusedConnectionsIsInTheTrail) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  // The flood: unsigned connections of the same user, each refused and recorded, far past the
  // 20 a second that refused admissions of one user may write.
  const std::string flooder = dir_.file("fault-peer");
  ASSERT_EQ(testing::makePeerCopy(program("fault-peer"), flooder, "", ""), "");
  auto flood = ChildProcess::start(as(kMadeUp, {flooder, "flood", harness_->socketPath(), "32"}));
  ASSERT_TRUE(flood);
  const std::string uid = "PEER_UID=" + std::to_string(kMadeUp);
  bool summarized = false;
  for (int attempt = 0; attempt < 3000 && !summarized; ++attempt) {
    // "N refused admissions of uid U suppressed"
    summarized = testing::readWholeFile(log()).find(" of uid " + std::to_string(kMadeUp) + " suppressed") !=
                 std::string::npos;
    if (!summarized) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(summarized) << "the flood did not pass the limit";
  // Meanwhile the same user renices its own process.
  auto own = busy(kMadeUp);
  ASSERT_TRUE(own);
  const std::string pid = std::to_string(own->pid());
  EXPECT_EQ(reply(kMadeUp, {"renice", "7", pid}), "0");
  EXPECT_EQ(niceOf(own->pid()), 7);
  flood->closeStdin();
  flood->wait();
  std::vector<std::string> entries;
  for (int attempt = 0; attempt < 500 && entries.empty(); ++attempt) {
    entries = auditLines(log(), {uid, "REQUEST=setPriority", "TARGET_PID=" + pid, "DECISION=allowed"});
    if (entries.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(entries.size(), 1u) << "the renice left no entry";
}

TEST_F(AuthorizationEndToEndTest, TheHelpersOwnProcessIsNoTargetEvenForRoot) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  const std::string helper = std::to_string(harness_->pid());
  for (std::uint32_t uid : {0u, kNobody}) {
    EXPECT_EQ(reply(uid, {"signal", "STOP", helper}), "1") << uid;
    EXPECT_EQ(reply(uid, {"renice", "19", helper}), "1") << uid;
  }
  EXPECT_EQ(niceOf(harness_->pid()), 0);
  // Still serving, so it was never stopped.
  ToolRun version = pelioctl(kNobody, {"version"});
  EXPECT_EQ(version.out, "1\n") << version.err;
  EXPECT_EQ(auditLines(log(), {"REQUEST=sendSignal", "PEER_UID=0", "TARGET_PID=" + helper, "DECISION=refused"}).size(),
            1u);
}

TEST_F(AuthorizationEndToEndTest, DaemonAndDNSRequestsOfAUserAreRefusedWithoutAnAuthority) {
  // This machine has no system bus, so the authority cannot be asked: both fail closed, with the
  // code no tool's status can be, said in words.
  ToolRun daemon = pelioctl(kNobody, {"daemon", "disable", "x"});
  EXPECT_EQ(daemon.out, "-2\n");
  EXPECT_EQ(daemon.err.find("-2: not authorized: nothing ran"), 0u) << daemon.err;
  EXPECT_EQ(daemon.err.find("status"), std::string::npos) << daemon.err;
  EXPECT_EQ(reply(kMadeUp, {"flush-dns"}), "-2");
  EXPECT_EQ(auditLines(log(), {"REQUEST=setLaunchDaemon", "PEER_UID=65534", "DECISION=refused", "REPLY=-2"}).size(), 1u);
  EXPECT_EQ(auditLines(log(), {"REQUEST=flushDNS", "PEER_UID=4242", "DECISION=refused", "REPLY=-2"}).size(), 1u);
}

TEST_F(AuthorizationEndToEndTest, RootMaySignalAndReniceAnyonesProcess) {
  auto strangers = reporter(kMadeUp);
  ASSERT_TRUE(strangers);
  const std::string pid = std::to_string(strangers->pid());
  EXPECT_EQ(reply(0, {"signal", "USR1", pid}), "0");
  EXPECT_EQ(strangers->readLine(), "signal " + std::to_string(SIGUSR1));
  EXPECT_EQ(reply(0, {"renice", "-5", pid}), "0");
  EXPECT_EQ(niceOf(strangers->pid()), -5);
  EXPECT_EQ(auditLines(log(), {"REQUEST=setPriority", "PEER_UID=0", "TARGET_PID=" + pid, "TARGET_UID=4242",
                               "DECISION=allowed", "REPLY=0"})
                .size(),
            1u);
}

TEST_F(AuthorizationEndToEndTest, AUsersSnapshotShowsWhatItsProcShowsOfOthersProcesses) {
  auto own = busy(kNobody);
  auto roots = busy(0);
  ASSERT_TRUE(own && roots);
  auto rowOf = [](const std::vector<ProcessRow>& rows, pid_t pid) -> std::optional<ProcessRow> {
    auto found = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& row) { return row.pid == pid; });
    if (found == rows.end()) return std::nullopt;
    return *found;
  };
  auto snapshot = [&](std::uint32_t uid) {
    ToolRun run = pelioctl(uid, {"snapshot"});
    auto rows = JSONDecoder().decodeSnapshot(run.out);
    EXPECT_TRUE(rows.ok()) << run.err;
    return rows.ok() ? *rows : std::vector<ProcessRow>{};
  };
  // Root sees both busy children's processor time once they have used some.
  std::optional<ProcessRow> ownAsRoot, rootsAsRoot;
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto rows = snapshot(0);
    ownAsRoot = rowOf(rows, own->pid());
    rootsAsRoot = rowOf(rows, roots->pid());
    if (ownAsRoot && rootsAsRoot && ownAsRoot->cpuTimeSeconds > 0 && rootsAsRoot->cpuTimeSeconds > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ownAsRoot && rootsAsRoot);
  EXPECT_GT(ownAsRoot->cpuTimeSeconds, 0);
  EXPECT_GT(rootsAsRoot->cpuTimeSeconds, 0);

  // Again and again, so each has a rate over the interval since the one before; both children
  // must show a rate once they have run in such an interval (the kernel adds a running task's
  // time at its clock ticks, so two snapshots close together may see none): stat is every user's
  // to read. The executable of root's is not (exe needs a trace).
  snapshot(kNobody);
  std::optional<ProcessRow> ownAsUser, rootsAsUser;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto rows = snapshot(kNobody);
    ownAsUser = rowOf(rows, own->pid());
    rootsAsUser = rowOf(rows, roots->pid());
    ASSERT_TRUE(ownAsUser && rootsAsUser);
    EXPECT_EQ(rootsAsUser->path, "");
    EXPECT_TRUE(rootsAsUser->noAccess);
    if (ownAsUser->cpu > 0 && rootsAsUser->cpu > 0) break;
  }
  EXPECT_GT(ownAsUser->cpuTimeSeconds, 0);
  EXPECT_GT(ownAsUser->cpu, 0);
  EXPECT_EQ(ownAsUser->path, ownAsRoot->path);
  EXPECT_FALSE(ownAsUser->noAccess);
  EXPECT_GT(rootsAsUser->cpuTimeSeconds, 0);
  EXPECT_GT(rootsAsUser->cpu, 0);
  EXPECT_EQ(rootsAsUser->uid, 0u);
  EXPECT_GT(rootsAsUser->memory, 0u);
  // Snapshots leave no trail.
  EXPECT_TRUE(auditLines(log(), {"REQUEST=sampleProcesses"}).empty());
}

// The voluntary context switches /proc/PID/status gives for pid, or -1 when it cannot be read.
long voluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Waits until pid has woken at least `count` more times than it had at the call, so that a sample
// taken afterwards spans those wake-ups whatever the pace of the snapshots before it.
bool waitForWakeUps(pid_t pid, long count) {
  const long start = voluntarySwitches(pid);
  if (start < 0) return false;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < guard) {
    const long now = voluntarySwitches(pid);
    if (now < 0) return false;
    if (now - start >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The row of pid in a snapshot, if listed.
std::optional<ProcessRow> rowIn(const std::vector<ProcessRow>& rows, pid_t pid) {
  auto found = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& row) { return row.pid == pid; });
  if (found == rows.end()) return std::nullopt;
  return *found;
}

TEST_F(AuthorizationEndToEndTest, AUserIsShownWhatItsProcShowsOfRootsProcessesAndNoMore) {
  auto snapshot = [&](std::uint32_t uid, std::string* text = nullptr) {
    ToolRun run = pelioctl(uid, {"snapshot"});
    if (text != nullptr) *text = run.out;
    auto rows = JSONDecoder().decodeSnapshot(run.out);
    EXPECT_TRUE(rows.ok()) << run.err;
    return rows.ok() ? *rows : std::vector<ProcessRow>{};
  };
  // Root's program in a folder only root may enter, started under a kernel thread's name.
  const std::string secret = dir_.file("secret");
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  const std::string folder = secret + "/project-acme-merger";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string hidden = folder + "/leak-target";
  std::filesystem::copy_file(program("proc-idle"), hidden);
  ASSERT_EQ(::chmod(hidden.c_str(), 0755), 0);
  auto leak = ChildProcess::start({"/bin/bash", "-c", "exec -a '[kworker/0:2]' " + hidden});
  ASSERT_TRUE(leak && leak->readLine() == "ready");
  auto waker = startAs(0, "proc-idle", {"tick"}, "ready");
  auto firstWriter = startAs(0, "proc-writer", {dir_.path() + "/a"}, "ready");
  auto secondWriter = startAs(0, "proc-writer", {dir_.path() + "/b"}, "ready");
  ASSERT_TRUE(std::filesystem::create_directory(dir_.path() + "/a") && std::filesystem::create_directory(dir_.path() + "/b"));
  ASSERT_TRUE(waker && firstWriter && secondWriter);

  // Root sees everything: the hidden program's path, and the writer's rate over the interval it wrote in.
  snapshot(0);
  ASSERT_TRUE(secondWriter->writeLine("w"));
  ASSERT_EQ(secondWriter->readLine(), std::optional<std::string>("done"));
  const auto asRoot = snapshot(0);
  const auto rootLeak = rowIn(asRoot, leak->pid());
  const auto rootWriter = rowIn(asRoot, secondWriter->pid());
  ASSERT_TRUE(rootLeak && rootWriter);
  EXPECT_EQ(rootLeak->path, hidden);
  EXPECT_GT(rootWriter->diskWritePerSec, 0);
  EXPECT_FALSE(rootWriter->noAccess);

  // Nobody: the same figures /proc gives it, the writer's disk rates and the hidden path withheld.
  ASSERT_TRUE(firstWriter->writeLine("w"));
  ASSERT_EQ(firstWriter->readLine(), std::optional<std::string>("done"));
  // The waker's rate is over the interval since root's sample, which the writer's few milliseconds
  // need not fill with a single 10 ms sleep: let it wake a few times first.
  ASSERT_TRUE(waitForWakeUps(waker->pid(), 3));
  std::string text;
  const auto asNobody = snapshot(kNobody, &text);
  const auto leakSeen = rowIn(asNobody, leak->pid());
  const auto writerSeen = rowIn(asNobody, firstWriter->pid());
  const auto wakerSeen = rowIn(asNobody, waker->pid());
  ASSERT_TRUE(leakSeen && writerSeen && wakerSeen);
  EXPECT_EQ(leakSeen->path, "");
  EXPECT_EQ(leakSeen->name, "leak-target") << "the process's own name, as /proc/PID/stat gives it";
  EXPECT_TRUE(leakSeen->noAccess);
  EXPECT_EQ(text.find("project-acme-merger"), std::string::npos) << "the folder's name leaked";
  EXPECT_EQ(writerSeen->diskWritePerSec, 0);
  EXPECT_EQ(writerSeen->path, "");
  EXPECT_TRUE(writerSeen->noAccess);
  // What every user reads in /proc: the waker's wake-ups (some hundred a second), the memory.
  EXPECT_GT(wakerSeen->wakeupsPerSec, 10);
  EXPECT_GT(wakerSeen->memory, 0u);
  const auto wakerAsRoot = rowIn(asRoot, waker->pid());
  ASSERT_TRUE(wakerAsRoot);
  // The same measure as root's, a snapshot later: an idle program's private memory stays within a
  // few pages, its start within the clock's rounding.
  EXPECT_NEAR(static_cast<double>(wakerSeen->memory), static_cast<double>(wakerAsRoot->memory), 64 * 1024.0);
  EXPECT_NEAR(wakerSeen->started.timeIntervalSinceReferenceDate, wakerAsRoot->started.timeIntervalSinceReferenceDate,
              0.01);
}

TEST_F(AuthorizationEndToEndTest, UnderHidepidInvisibleAUserIsShownOnlyItsOwnProcesses) {
  auto own = busy(kNobody);
  auto roots = busy(0);
  ASSERT_TRUE(own && roots);
  // A /proc of its own with hidepid=invisible, in a private mount namespace: the machine's stays.
  std::vector<std::string> words = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                    "mount -t proc -o hidepid=invisible proc /proc && exec \"$@\"", "sh"};
  for (const std::string& word : as(kNobody, {pelioctlPath(), "--socket=" + harness_->socketPath(), "snapshot"})) {
    words.push_back(word);
  }
  ToolRun run = testing::runTool(words, dir_.file("out"), dir_.file("err"));
  ASSERT_EQ(run.status, 0) << run.err;
  auto rows = JSONDecoder().decodeSnapshot(run.out);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_TRUE(rowIn(*rows, own->pid()));
  EXPECT_FALSE(rowIn(*rows, roots->pid())) << "root's process is invisible in that /proc";
  for (const ProcessRow& row : *rows) EXPECT_EQ(row.uid, kNobody) << row.pid << " " << row.name;

  // The same user with the machine's /proc sees root's process again.
  ToolRun plain = pelioctl(kNobody, {"snapshot"});
  auto all = JSONDecoder().decodeSnapshot(plain.out);
  ASSERT_TRUE(all.ok()) << plain.err;
  EXPECT_TRUE(rowIn(*all, roots->pid()));
}

TEST_F(AuthorizationEndToEndTest, ARefusedAdmissionIsRecordedWithItsReason) {
  // A copy of pelioctl without the client group: its signature holds, its group does not.
  const std::string copy = dir_.file("pelioctl");
  std::filesystem::copy_file(pelioctlPath(), copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  std::vector<std::string> words = as(kNobody, {copy, "--socket=" + harness_->socketPath(), "version"});
  ToolRun run = testing::runTool(words, dir_.file("out"), dir_.file("err"));
  EXPECT_NE(run.status, 0);
  // The client tells why in words: it can see its own group.
  EXPECT_NE(run.err.find("does not run with the client group " PELIO_CLIENT_GROUP), std::string::npos) << run.err;
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 500 && lines.empty(); ++attempt) {
    lines = auditLines(log(), {"REQUEST=admission", "PEER_UID=65534", "PEER_EXE=" + copy, "DECISION=refused"});
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 1u) << testing::readWholeFile(log());
  EXPECT_NE(lines[0].find("REASON="), std::string::npos) << lines[0];
}

// A flood of control requests leaves a bounded trail with a count, never an entry per request.
TEST_F(AuthorizationEndToEndTest, AFloodOfRequestsPastTheByteBudgetIsSummarizedWithACount) {
  const std::string peer = dir_.file("peer");
  ASSERT_EQ(testing::makePeerCopy(testing::testProgram("peer-client"), peer, "dev", testing::clientIdentifier()), "");
  // A pid above the kernel's largest names no process: each request is decided and answered ESRCH.
  std::ifstream maxFile("/proc/sys/kernel/pid_max");
  long pidMax = 0;
  maxFile >> pidMax;
  ASSERT_GT(pidMax, 0);
  const std::string absent = std::to_string(pidMax + 1);
  // As root: the leak checker of a sanitized build cannot inspect a set-group-ID peer of another user.
  std::vector<std::string> words = {peer, "requests", harness_->socketPath()};
  // Entries of a few hundred bytes each: many times the 64 KiB a user may write of them a second.
  constexpr int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) words.push_back("signal:15:" + absent);
  auto run = testing::runProgram(words);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(std::to_string(kRequests) + " code 3"), std::string::npos) << run.output;

  std::vector<std::string> summaries;
  for (int attempt = 0; attempt < 1000 && summaries.empty(); ++attempt) {
    summaries = auditLines(log(), {"PEER_UID=0"});
    summaries.erase(std::remove_if(summaries.begin(), summaries.end(),
                                   [](const std::string& line) { return line.find("SUPPRESSED=") == std::string::npos; }),
                    summaries.end());
    if (summaries.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(summaries.empty()) << testing::readWholeFile(log());
  const auto detailed = auditLines(log(), {"REQUEST=sendSignal", "PEER_UID=0", "TARGET_PID=" + absent});
  EXPECT_LT(detailed.size(), static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace pelio
