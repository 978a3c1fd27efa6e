// The Linux signal and priority calls, on child processes these tests start themselves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelioPlatform/SystemCalls.h"
#include "Support/ForkWithPid.h"
#include "Support/Nice.h"
#include "Support/Sanitizer.h"

extern char** environ;

namespace pelio::platform {
namespace {

// Guards against a hang only; no test measures time.
constexpr auto kDeadline = std::chrono::seconds(30);

// A test program run as a child with pipes on its stdin and stdout. Closing stdin asks it to end;
// the destructor makes sure it ends and is reaped.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string path = std::string(PELIO_TEST_PROGRAMS_DIR) + "/" + program;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }

  ~ChildProcess() {
    closeInput();
    if (pid_ > 0 && !reaped_) {
      // Our own child: make sure it cannot outlive the test.
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_ >= 0) ::close(output_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::int32_t pid() const { return pid_; }

  // The next line of the child's output without its newline, or none at end of output or deadline.
  std::optional<std::string> readLine() {
    const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > giveUp) return std::nullopt;
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The raw waitpid status once the child has ended.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  std::int32_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

// The fields of /proc/PID[/task/TID]/stat after the command name, parsed from the last ')'.
std::vector<std::string> statFields(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field 3 of stat, the state letter.
char stateOf(std::int32_t pid) {
  const auto fields = statFields("/proc/" + std::to_string(pid) + "/stat");
  return fields.empty() ? '?' : fields[0][0];
}

// Waits until the state letter is, or is not, `letter`.
bool waitForState(std::int32_t pid, char letter, bool wanted) {
  const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < giveUp) {
    if ((stateOf(pid) == letter) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A PID that surely names no process: above the largest the kernel hands out.
std::int32_t absentPID() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  std::int64_t pidMax = 0;
  file >> pidMax;
  return pidMax > 0 && pidMax < INT32_MAX ? static_cast<std::int32_t>(pidMax + 1) : INT32_MAX;
}

// 0 for success, else the errno the call failed with.
int codeOf(const Status& status) { return status ? 0 : status.error().code; }

class SystemCallsTest : public ::testing::Test {
 protected:
  // A signal or priority call on the process that pid names now: the errno of finding none, else
  // the call's own answer.
  int kill(std::int32_t pid, std::int32_t signal) {
    auto process = calls->openProcess(pid);
    return process ? codeOf(calls->sendSignal(*process, signal)) : process.error().code;
  }
  int renice(std::int32_t pid, std::int32_t priority) {
    auto process = calls->openProcess(pid);
    return process ? codeOf(calls->setpriority(*process, priority)) : process.error().code;
  }

  std::unique_ptr<SystemCalls> calls = makeSystemCalls();
};

TEST_F(SystemCallsTest, StopAndContinueUseTheLocalSignals) {
  ChildProcess child("helper-threads", {"0"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(child.readLine(), "ready 2");

  // 17 and 19 are STOP and CONT to the client; on Linux they would be CHLD and STOP.
  ASSERT_EQ(kill(child.pid(), 17), 0);
  EXPECT_TRUE(waitForState(child.pid(), 'T', true)) << "state " << stateOf(child.pid());
  ASSERT_EQ(kill(child.pid(), 19), 0);
  EXPECT_TRUE(waitForState(child.pid(), 'T', false)) << "state " << stateOf(child.pid());

  child.closeInput();
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(SystemCallsTest, UserSignalsArriveAsTheLocalUserSignals) {
  struct Case {
    std::int32_t clientNumber;
    int local;
  };
  const Case cases[] = {{30, SIGUSR1}, {31, SIGUSR2}};
  ChildProcess child("helper-threads", {"0"});
  ASSERT_EQ(child.readLine(), "ready 2");
  for (const Case& c : cases) {
    ASSERT_EQ(kill(child.pid(), c.clientNumber), 0) << c.clientNumber;
    EXPECT_EQ(child.readLine(), "signal " + std::to_string(c.local)) << c.clientNumber;
  }
}

TEST_F(SystemCallsTest, TerminatingSignalsKeepTheirNumbers) {
  // HUP, INT, KILL and TERM have the same numbers on both systems.
  for (const std::int32_t number : {1, 2, 9, 15}) {
    ChildProcess child("helper-threads", {"0"});
    ASSERT_EQ(child.readLine(), "ready 2");
    ASSERT_EQ(kill(child.pid(), number), 0) << number;
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status)) << number;
    EXPECT_EQ(WTERMSIG(status), number);
  }
}

TEST_F(SystemCallsTest, NumbersWithoutALocalSignalAreRefusedAndSendNothing) {
  const std::int32_t numbers[] = {
      0,          // no signal at all: not a request to probe the process
      7,          // SIGEMT, which Linux lacks
      29,         // SIGINFO, which Linux lacks
      32,         // past the last client signal
      64,         // a Linux real-time signal, not a client number
      -1,         // negative
      INT32_MIN,  // most negative
      INT32_MAX,  // largest
  };
  ChildProcess child("helper-threads", {"0"});
  ASSERT_EQ(child.readLine(), "ready 2");
  for (const std::int32_t number : numbers) {
    EXPECT_EQ(kill(child.pid(), number), EINVAL) << number;
  }
  // Still alive and running, with nothing reported: none of them sent anything.
  EXPECT_NE(stateOf(child.pid()), 'T');
  EXPECT_EQ(kill(child.pid(), 30), 0);
  EXPECT_EQ(child.readLine(), "signal " + std::to_string(SIGUSR1));
}

TEST_F(SystemCallsTest, PriorityReachesEveryThread) {
  ChildProcess child("helper-threads", {"4"});
  ASSERT_EQ(child.readLine(), "ready 6");
  const std::string tasks = "/proc/" + std::to_string(child.pid()) + "/task";

  // Two values, so a thread left at its inherited value shows either way.
  for (const std::int32_t priority : {7, -3}) {
    ASSERT_EQ(renice(child.pid(), priority), 0) << priority;
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      const auto fields = statFields(task.path().string() + "/stat");
      ASSERT_GT(fields.size(), 16u);
      // Field 19 of stat is the nice value; fields[0] is field 3.
      EXPECT_EQ(fields[16], std::to_string(priority)) << task.path();
      ++threads;
    }
    EXPECT_EQ(threads, 6 + testing::kSanitizerThreads);
  }
}

TEST_F(SystemCallsTest, DescribeReadsUidsNameAndTheHighestThreadNice) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  ChildProcess child("helper-threads", {"2"});
  ASSERT_EQ(child.readLine(), "ready 4");
  auto process = calls->openProcess(child.pid());
  ASSERT_TRUE(process) << process.error().message;
  // One thread only gets a higher value: the highest of all threads is what counts.
  const std::string tasks = "/proc/" + std::to_string(child.pid()) + "/task";
  std::int32_t oneThread = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const auto tid = std::stoi(task.path().filename().string());
    if (tid != child.pid()) oneThread = tid;
  }
  ASSERT_GT(oneThread, 0);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(oneThread), 7), 0);
  auto facts = calls->describe(*process);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->realUid, ::getuid());
  EXPECT_EQ(facts->effectiveUid, ::geteuid());
  EXPECT_EQ(facts->savedUid, ::geteuid());
  EXPECT_EQ(facts->name, "helper-threads");
  EXPECT_EQ(facts->highestNice, 7);
  EXPECT_GT(facts->startTime, 0u);
  EXPECT_EQ(calls->processId(), ::getpid());
}

// A handle taken before the process ended never reaches whatever the pid names afterwards.
TEST_F(SystemCallsTest, AHandleToAnEndedProcessActsOnNothing) {
  ChildProcess child("helper-threads", {"0"});
  ASSERT_EQ(child.readLine(), "ready 2");
  auto process = calls->openProcess(child.pid());
  ASSERT_TRUE(process);
  child.closeInput();
  child.wait();
  EXPECT_EQ(codeOf(calls->sendSignal(*process, 15)), ESRCH);
  EXPECT_EQ(codeOf(calls->setpriority(*process, 5)), ESRCH);
  auto facts = calls->describe(*process);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().code, ESRCH);
}

TEST_F(SystemCallsTest, APIDWithNoProcessGivesESRCH) {
  const std::int32_t pid = absentPID();
  ASSERT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(kill(pid, 15), ESRCH);
  EXPECT_EQ(renice(pid, 5), ESRCH);
}

using testing::forkWithPid;

// Reaps child; true when it was still running (not ended, not stopped) until killed here.
bool wasRunningUntilKilled(pid_t child) {
  int status = 0;
  const bool running = ::waitpid(child, &status, WNOHANG | WUNTRACED) == 0;
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return running;
}

// As the first process of a pid namespace of its own, with /proc mounted for it: a process is held
// by a handle, ends, and a new process takes its pid; the signal and the priority given through
// the handle reach neither. Returns 0, or the number of the check that failed.
int pidTakenAfterTheDecision() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 11;
  auto calls = makeSystemCalls();
  const pid_t first = ::fork();
  if (first < 0) return 12;
  if (first == 0) {
    ::pause();
    ::_exit(0);
  }
  // The decision holds the process.
  auto handle = calls->openProcess(first);
  if (!handle) return 13;
  ::kill(first, SIGKILL);
  int status = 0;
  if (::waitpid(first, &status, 0) != first) return 14;
  // Before the act, its pid is another process's: nothing else of this namespace could take it.
  const pid_t second = forkWithPid(first);
  if (second < 0) return 15;
  if (second == 0) {
    ::pause();
    ::_exit(0);
  }
  if (second != first) return 16;
  int result = 0;
  if (codeOf(calls->sendSignal(*handle, 15)) != ESRCH) result = 1;
  if (codeOf(calls->setpriority(*handle, 7)) != ESRCH) result = result ? result : 2;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(second));
  if (errno != 0 || nice != 0) result = result ? result : 3;
  if (!wasRunningUntilKilled(second)) result = result ? result : 4;
  return result;
}

TEST_F(SystemCallsTest, APidTakenByANewProcessBetweenTheDecisionAndTheActIsNotActedOn) {
  PELIO_SKIP_UNLESS_AT_NICE_ZERO();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace of its own";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // The namespaces apply to the children made from here on.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(20);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(21);
    if (init == 0) ::_exit(pidTakenAfterTheDecision());
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 22);
  }
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  // 1: the signal reached the new process; 2, 3: its priority was set; 4: it did not survive;
  // 10 and above: the namespace could not be set up.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelio::platform
