// The real helper under faults: killed and stalled clients, floods, churning PIDs, a hung tool, few descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"
#include "Load/RawConnection.h"
#include "PelioHelper/Helper.h"
#include "PelioHelper/HelperAdmission.h"
#include "PelioHelper/RequestPipeline.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessRow.h"

namespace pelio::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The reply line of request id in a peer-client's output ("version 1", "code 22"...), or empty.
std::string replyOf(const std::string& output, int id) {
  std::string prefix = std::to_string(id) + " ";
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

// Open descriptors of a process that are not on /proc files (the process source keeps those, one
// set per process on the machine); -1 when it cannot be read.
int otherDescriptors(pid_t pid) {
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    std::string link = directory + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/proc/")) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

// Polls until the count is at most limit; the last count read.
int waitForDescriptorsAtMost(pid_t pid, int limit) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  int count = otherDescriptors(pid);
  while (count > limit && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = otherDescriptors(pid);
  }
  return count;
}

// Signed copies of the two peers, in a temp dir of the test.
class SignedPeerCopies {
 public:
  SignedPeerCopies() {
    client_ = dir_.file("peer-client");
    faulty_ = dir_.file("fault-peer");
    error_ = makePeerCopy(testProgram("peer-client"), client_, "dev", clientIdentifier());
    if (error_.empty()) error_ = makePeerCopy(testProgram("fault-peer"), faulty_, "dev", clientIdentifier());
  }
  // Empty when both copies were made and signed.
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  const std::string& faulty() const { return faulty_; }
  const TempDir& dir() const { return dir_; }

  // A fresh signed client asks for the version and a snapshot of socket.
  void expectServed(const std::string& socket) const {
    auto run = runProgram({client_, "requests", socket, "version", "sample"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(replyOf(run.output, 1), "version 1") << run.output;
    std::string snapshot = replyOf(run.output, 2);
    ASSERT_EQ(snapshot.rfind("snapshot ", 0), 0u) << run.output;
    // Far more than "[]": the document lists this machine's processes.
    EXPECT_GT(std::stoul(snapshot.substr(9)), 100u) << run.output;
  }

 private:
  TempDir dir_{"pelio-e2e-fault"};
  std::string client_;
  std::string faulty_;
  std::string error_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper_.started()) << helper_.error();
    ASSERT_EQ(peers_.error(), "");
  }

  void expectServedAndRunning() {
    peers_.expectServed(helper_.socketPath());
    EXPECT_TRUE(helper_.running());
  }

  std::vector<std::string> faulty(const std::string& mode, std::vector<std::string> args = {}) const {
    std::vector<std::string> command = {peers_.faulty(), mode, helper_.socketPath()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  HelperHarness helper_;
  SignedPeerCopies peers_;
};

TEST_F(FaultTest, ClientsKilledWhileTheirSnapshotsAreQueuedOrRunning) {
  int baseline = otherDescriptors(helper_.pid());
  ASSERT_GT(baseline, 0);
  // Several at once, so some are killed while their snapshot waits on the queue and some while it
  // is being taken or written.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(ChildProcess::start(faulty("snapshot-then-wait")));
      ASSERT_TRUE(clients.back());
    }
    for (auto& client : clients) ASSERT_EQ(client->readLine(), "sent");
    // Destroying a child kills it with SIGKILL and reaps it.
    clients.clear();
  }
  expectServedAndRunning();
  // Every killed client's connection is gone from the helper, not left behind half-closed.
  EXPECT_LE(waitForDescriptorsAtMost(helper_.pid(), baseline), baseline);
}

TEST_F(FaultTest, HalfAnEchoIsClosedAfterTheHandshakeTimeWhileOthersAreServed) {
  auto stalled = ChildProcess::start(faulty("half-echo"));
  ASSERT_TRUE(stalled);
  ASSERT_EQ(stalled->readLine(), "sent");
  expectServedAndRunning();
  EXPECT_EQ(stalled->readLine(std::chrono::seconds(60)), "closed");
  EXPECT_EQ(stalled->wait(), 0);
  expectServedAndRunning();
}

TEST_F(FaultTest, HalfARequestWaitsHarmlesslyAndIsAnsweredWhenItsRestComes) {
  auto stalled = ChildProcess::start(faulty("half-request"));
  ASSERT_TRUE(stalled);
  ASSERT_EQ(stalled->readLine(), "sent");
  expectServedAndRunning();
  stalled->closeStdin();
  EXPECT_EQ(stalled->readLine(), "reply 5 1");
  EXPECT_EQ(stalled->wait(), 0);
}

TEST_F(FaultTest, FloodOfUnsignedConnectionsLeavesASignedClientServed) {
  int baseline = otherDescriptors(helper_.pid());
  ASSERT_GT(baseline, 0);
  auto worker = ChildProcess::start(faulty("work", {"20"}));
  ASSERT_TRUE(worker);
  ASSERT_EQ(worker->readLine(), "admitted");

  // This test binary is unsigned: every connection it makes must be closed without a challenge.
  constexpr int kThreads = 4;
  constexpr int kAtLeast = 500;
  constexpr int kOpenAtOnce = 8;
  std::atomic<int> made{0}, closed{0}, challenged{0}, leftOpen{0}, connectFailed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      while (!stop.load() || made.load() < kAtLeast) {
        std::vector<std::unique_ptr<RawConnection>> open;
        for (int i = 0; i < kOpenAtOnce; ++i) {
          int fd = RawConnection::connectSocket(helper_.socketPath());
          if (fd < 0) {
            ++connectFailed;
            continue;
          }
          ++made;
          open.push_back(std::make_unique<RawConnection>(fd));
        }
        for (auto& connection : open) {
          auto frame = connection->next(20'000);
          if (frame && frame->type == FrameType::challenge) {
            ++challenged;
          } else if (connection->closed()) {
            ++closed;
          } else {
            ++leftOpen;
          }
        }
      }
    });
  }
  // The worker's rounds run while the flood goes on.
  worker->closeStdin();
  int workerExit = worker->wait();
  stop = true;
  for (auto& thread : flood) thread.join();

  EXPECT_EQ(workerExit, 0) << worker->remainingOutput();
  EXPECT_EQ(worker->remainingOutput(), "ok 20\n");
  EXPECT_GE(made.load(), kAtLeast);
  EXPECT_EQ(challenged.load(), 0) << "an unsigned peer got through admission";
  EXPECT_EQ(leftOpen.load(), 0) << "an unsigned connection was neither closed nor admitted";
  EXPECT_EQ(closed.load(), made.load());
  EXPECT_EQ(connectFailed.load(), 0);
  expectServedAndRunning();
  EXPECT_LE(waitForDescriptorsAtMost(helper_.pid(), baseline), baseline);
}

// Seconds since the reference date of the boot, from /proc/uptime and the wall clock.
double bootReferenceSeconds() {
  double uptime = 0;
  std::istringstream(readWholeFile("/proc/uptime")) >> uptime;
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Date::fromTimeIntervalSince1970(now - uptime).timeIntervalSinceReferenceDate;
}

TEST_F(FaultTest, SnapshotsWhileProcessesForkAndExitHoldOnlyPlausibleRows) {
  auto forker = ChildProcess::start({testProgram("fault-forker")});
  ASSERT_TRUE(forker);
  ASSERT_EQ(forker->readLine(), "ready");
  const pid_t forkerPid = forker->pid();

  constexpr int kSnapshots = 15;
  auto run = runProgram(faulty("snapshots", {std::to_string(kSnapshots), peers_.dir().path()}));
  forker->closeStdin();
  ASSERT_EQ(forker->wait(), 0);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_EQ(run.output, "done " + std::to_string(kSnapshots) + "\n");
  ASSERT_EQ(forker->remainingOutput().rfind("forked ", 0), 0u) << forker->remainingOutput();

  // Generous: the boot instant is measured from two clocks, and start times come in ticks.
  constexpr double kSlackSeconds = 5;
  const double boot = bootReferenceSeconds();
  const double now = Date::fromTimeIntervalSince1970(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count())
                         .timeIntervalSinceReferenceDate;
  int forkedRowsSeen = 0;
  for (int i = 0; i < kSnapshots; ++i) {
    SCOPED_TRACE("snapshot " + std::to_string(i));
    auto rows = JSONDecoder().decodeSnapshot(readWholeFile(peers_.dir().file(std::to_string(i) + ".json")));
    ASSERT_TRUE(rows) << rows.error().message;
    std::set<std::int32_t> pids;
    for (const auto& row : *rows) {
      SCOPED_TRACE("pid " + std::to_string(row.pid) + " name '" + row.name + "'");
      EXPECT_TRUE(pids.insert(row.pid).second) << "two rows for one pid";
      EXPECT_GT(row.pid, 0);
      // A row made from a process that was gone would carry the fall-backs: no name, no start.
      EXPECT_FALSE(row.name.empty());
      EXPECT_GE(row.started.timeIntervalSinceReferenceDate, boot - kSlackSeconds);
      EXPECT_LE(row.started.timeIntervalSinceReferenceDate, now + kSlackSeconds);
      EXPECT_TRUE(std::isfinite(row.cpu) && row.cpu >= 0);
      if (row.ppid == forkerPid) {
        ++forkedRowsSeen;
        // A fork keeps the parent's name; a reused PID in between would show another.
        EXPECT_EQ(row.name, "fault-forker");
      }
    }
  }
  // Shows the snapshots did meet the short-lived children (they are many, and half wait as
  // zombies for their batch), so the checks above saw what they are meant for.
  EXPECT_GT(forkedRowsSeen, 0);
  expectServedAndRunning();
}

// A tool that never ends blocks only the request that started it: the helper and endpoint run in
// this process, with the daemon tool pointed at a program that waits to be killed.
TEST(FaultInProcessTest, HangingToolHoldsOnlyItsOwnRequest) {
  SignedPeerCopies peers;
  ASSERT_EQ(peers.error(), "");
  TempDir dir("pelio-e2e-hang");
  ASSERT_FALSE(dir.path().empty());
  const std::string tool = dir.file("systemctl");
  ASSERT_EQ(makePeerCopy(testProgram("fault-hang"), tool, "", ""), "");

  auto dependencies = Helper::Dependencies::platformDefaults(platform::makeProcessSource());
  dependencies.tools.enableDaemon.path = tool;
  Helper helper(std::move(dependencies));
  RequestPipeline pipeline(helper, helper.systemCalls(), nullptr, nullptr);
  HelperAdmission admission(pipeline, nullptr);
  platform::EndpointOptions options;
  options.socketPath = dir.file("socket");
  auto listener = platform::makeListener(options);
  ASSERT_TRUE(listener) << listener.error().message;
  (*listener)->setDelegate(&admission);
  (*listener)->resume();

  // Ends the hung tool, a child of this process, if the test stops before it does: the listener
  // waits for the handler that waits for the tool. The tool cannot exit by itself, so it is
  // still unreaped whenever this runs and its pid still names it.
  struct EndTool {
    pid_t pid = -1;
    ~EndTool() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } endTool;

  auto hung = ChildProcess::start({peers.client(), "requests", options.socketPath, "daemon:1:org.example.pelio-hang"});
  ASSERT_TRUE(hung);
  ASSERT_EQ(hung->readLine(), "admitted");
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string pidText;
  while (pidText.empty() && Clock::now() < deadline) {
    pidText = readWholeFile(tool + ".pid");
    if (pidText.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pidText.empty()) << "the stand-in for the daemon tool never started";
  endTool.pid = std::stoi(pidText);

  // Other connections get their replies, snapshots included, while the tool hangs; twice, so the
  // second snapshot follows a first one on the queue.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto other = runProgram({peers.client(), "requests", options.socketPath, "version", "sample", "daemon:1:com.apple.x"});
    EXPECT_EQ(other.exitCode, 0) << other.output;
    EXPECT_EQ(replyOf(other.output, 1), "version 1") << other.output;
    EXPECT_EQ(replyOf(other.output, 2).rfind("snapshot ", 0), 0u) << other.output;
    EXPECT_EQ(replyOf(other.output, 3), "code 22") << other.output;
  }
  EXPECT_EQ(hung->remainingOutput(), "") << "the hung request was answered before its tool ended";

  // Killed, the tool's status is the number of the signal that ended it.
  ASSERT_EQ(::kill(endTool.pid, SIGKILL), 0);
  endTool.pid = -1;
  EXPECT_EQ(hung->readLine(), "1 code 9");
  EXPECT_EQ(hung->wait(), 0);
  peers.expectServed(options.socketPath);
}

// The sanitizer runtime probes memory through a pipe in some of its own checks (the dynamic type
// check of a virtual call among them); with no descriptor left that probe fails and it reports a
// fault that is not there, ending the helper. So a sanitized helper is never run out of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHelperIsSanitized = true;
#else
constexpr bool kHelperIsSanitized = false;
#endif

// Below what 64 connections need, so the descriptors run out before the connection cap is met.
constexpr rlim_t kHelperDescriptorLimit = 64;

// "SOFT HARD" of a process's open-file limit, from /proc/PID/limits.
std::string openFileLimitOf(pid_t pid) {
  std::istringstream limits(readWholeFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// A helper whose open-file limit, soft and hard, is lowered once it runs. Only the helper's own
// limit changes: a lowered hard limit cannot be raised again here, and the rest of this binary's
// tests, and the helpers they start, need the limit they had.
std::unique_ptr<HelperHarness> startWithDescriptorLimit(rlim_t limit, std::string& error) {
  auto helper = std::make_unique<HelperHarness>();
  if (!helper->started()) {
    error = helper->error();
    return nullptr;
  }
  const rlimit low{limit, limit};
  if (::prlimit(helper->pid(), RLIMIT_NOFILE, &low, nullptr) != 0) {
    error = std::string("prlimit: ") + std::strerror(errno);
    return nullptr;
  }
  return helper;
}

TEST(FaultLimitTest, HelperOutOfDescriptorsSurvivesAndServesAgainOnceTheyClose) {
  if (kHelperIsSanitized) GTEST_SKIP() << "a sanitized helper cannot run out of descriptors";
  std::string error;
  auto helper = startWithDescriptorLimit(kHelperDescriptorLimit, error);
  ASSERT_TRUE(helper) << error;
  SignedPeerCopies peers;
  ASSERT_EQ(peers.error(), "");
  ASSERT_EQ(openFileLimitOf(helper->pid()), "64 64") << "the helper's limit was not lowered";

  int baseline = otherDescriptors(helper->pid());
  ASSERT_GT(baseline, 0);

  // Connections until one is not admitted within 3 s: the helper can take no more.
  auto holder = ChildProcess::start({peers.faulty(), "hold", helper->socketPath(), "64", "3000"});
  ASSERT_TRUE(holder);
  auto held = holder->readLine(std::chrono::seconds(120));
  ASSERT_TRUE(held && held->rfind("held ", 0) == 0) << held.value_or("(nothing)");
  int count = std::stoi(held->substr(5));
  EXPECT_GE(count, 1);
  EXPECT_LT(count, 64) << "the descriptor limit was never reached";
  // At the limit a snapshot is still answered (it may leave out what it could not open), and
  // every admitted connection still is.
  auto snapshot = holder->readLine();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->rfind("snapshot ", 0), 0u);
  EXPECT_NE(*snapshot, "snapshot closed");
  EXPECT_EQ(holder->readLine(), "served " + std::to_string(count));
  EXPECT_TRUE(helper->running());

  holder->closeStdin();
  EXPECT_EQ(holder->wait(), 0);

  // Once they are gone, the helper serves again: a new client is admitted and gets a full snapshot.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  ProgramRun run;
  while (Clock::now() < deadline) {
    run = runProgram({peers.client(), "requests", helper->socketPath(), "version"});
    if (run.exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(replyOf(run.output, 1), "version 1") << run.output;
  peers.expectServed(helper->socketPath());
  EXPECT_TRUE(helper->running()) << "wait status " << helper->exitStatus() << "; " << helper->error();
  // Nothing of the failed accepts and admissions stays open.
  EXPECT_LE(waitForDescriptorsAtMost(helper->pid(), baseline), baseline);
}

// The lowest descriptor number a process does not use: with its open-file limit set there it can
// open no new descriptor, while the ones it has keep working.
int lowestFreeDescriptor(pid_t pid) {
  std::set<int> used;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') used.insert(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  int lowest = 0;
  while (used.count(lowest) != 0) ++lowest;
  return lowest;
}

// Puts a process's open-file limit back as it was when it goes.
class SavedDescriptorLimit {
 public:
  explicit SavedDescriptorLimit(pid_t pid) : pid_(pid) { saved_ = ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit_) == 0; }
  ~SavedDescriptorLimit() { restore(); }
  SavedDescriptorLimit(const SavedDescriptorLimit&) = delete;
  SavedDescriptorLimit& operator=(const SavedDescriptorLimit&) = delete;
  bool saved() const { return saved_; }
  // Lowers the soft limit only, so that it can be raised again.
  bool lowerTo(rlim_t soft) {
    const rlimit low{soft, limit_.rlim_max};
    return saved_ && ::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr) == 0;
  }
  void restore() {
    if (saved_) ::prlimit(pid_, RLIMIT_NOFILE, &limit_, nullptr);
  }

 private:
  pid_t pid_;
  rlimit limit_{};
  bool saved_ = false;
};

// An attacker who has run the helper out of descriptors, so that the kernel cannot hand it the
// pidfd of a chunk's sender, and who holds the connection an admitted client left, from a process
// made with that client's pid (and so its uid), is cut off all the same; an admitted client that
// is still there is served at the limit.
TEST(FaultLimitTest, AtTheLimitAProcessThatTakesTheAdmittedPidIsCutOffWhileTheAdmittedIsServed) {
  if (kHelperIsSanitized) GTEST_SKIP() << "a sanitized helper cannot run out of descriptors";
  HelperHarness helper;
  ASSERT_TRUE(helper.started()) << helper.error();
  SignedPeerCopies peers;
  ASSERT_EQ(peers.error(), "");
  auto admitted = ChildProcess::start({peers.client(), "hold", helper.socketPath(), "version"});
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->readLine(), "admitted");
  auto attacker = ChildProcess::start({peers.client(), "pid-reuse", helper.socketPath(), "after-line"});
  ASSERT_TRUE(attacker);
  ASSERT_EQ(attacker->readLine(), "1 version 1");
  auto gone = attacker->readLine();
  ASSERT_TRUE(gone && gone->rfind("admitted process ", 0) == 0) << gone.value_or("(nothing)");

  // No descriptor left: from here on every chunk arrives without its sender's pidfd.
  SavedDescriptorLimit limit(helper.pid());
  ASSERT_TRUE(limit.saved()) << std::strerror(errno);
  auto exhaust = [&] {
    int lowest = lowestFreeDescriptor(helper.pid());
    return lowest > 0 && limit.lowerTo(static_cast<rlim_t>(lowest));
  };
  ASSERT_TRUE(exhaust()) << std::strerror(errno) << "; " << helper.error();
  const int open = otherDescriptors(helper.pid());

  ASSERT_TRUE(attacker->writeLine("go"));
  auto impostor = attacker->readLine();
  if (impostor && impostor->rfind("clone3 ", 0) == 0) GTEST_SKIP() << "the pid was taken meanwhile: " << *impostor;
  EXPECT_EQ(impostor, "impostor has the pid") << "the test needs the same pid, or it shows nothing";
  EXPECT_EQ(attacker->readLine(), "closed") << "the impostor's request was served";
  EXPECT_EQ(attacker->wait(), 0);

  // The impostor's connection gave back its socket and pinned pidfd: none left again.
  ASSERT_LE(waitForDescriptorsAtMost(helper.pid(), open - 2), open - 2);
  ASSERT_TRUE(exhaust()) << std::strerror(errno) << "; " << helper.error();
  ASSERT_TRUE(admitted->writeLine("go"));
  EXPECT_EQ(admitted->readLine(), "1 version 1") << "an admitted client was cut off for the helper's shortage";
  EXPECT_EQ(admitted->wait(), 0);

  limit.restore();
  peers.expectServed(helper.socketPath());
  EXPECT_TRUE(helper.running()) << "wait status " << helper.exitStatus() << "; " << helper.error();
}

}  // namespace
}  // namespace pelio::testing
