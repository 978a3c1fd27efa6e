// The posix_spawn tool runner, on a test program that reports how it was started.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PelioPlatform/ToolRunner.h"

namespace pelio::platform {
namespace {

const std::string kReporter = std::string(PELIO_TEST_PROGRAMS_DIR) + "/helper-report";

// Sets an environment variable for one scope, then puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The status of a run that started, else -1 (and the failure shows).
std::int32_t statusOf(const Result<std::int32_t>& ran) {
  EXPECT_TRUE(ran) << (ran ? std::string() : ran.error().message);
  return ran ? *ran : -1;
}

class ToolRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelio-tool-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    reportPath_ = directory_ + "/report";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The report's lines with this key, values only, in order.
  std::vector<std::string> reported(const std::string& key) const {
    std::ifstream file(reportPath_);
    std::vector<std::string> values;
    const std::string prefix = key + " ";
    for (std::string line; std::getline(file, line);) {
      if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
    }
    return values;
  }

  std::unique_ptr<ToolRunner> runner = makeToolRunner();
  std::string directory_;
  std::string reportPath_;
};

TEST_F(ToolRunnerTest, PassesPathThenEachArgumentVerbatimAndInheritsTheEnvironment) {
  ScopedEnvironment report("PELIO_TEST_REPORT", reportPath_);
  ScopedEnvironment mark("PELIO_TEST_MARK", "inherited");
  // Text a shell would split, expand or glob arrives as one argument each, unchanged.
  const std::vector<std::string> arguments = {"-HUP", "two words", "", "$(id)", "*", "a;b|c", "system/-x"};

  ASSERT_EQ(statusOf(runner->run(kReporter, arguments)), 0);

  std::vector<std::string> expected{kReporter};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(reported("arg"), expected);
  EXPECT_EQ(reported("mark"), std::vector<std::string>{"inherited"});
}

TEST_F(ToolRunnerTest, ReportsTheExitStatusOrTheSignalThatEndedTheTool) {
  struct Case {
    const char* variable;
    const char* value;
    std::int32_t expected;
    const char* why;
  };
  const Case cases[] = {
      {"PELIO_TEST_STATUS", "0", 0, "success"},
      {"PELIO_TEST_STATUS", "1", 1, "an ordinary failure status"},
      {"PELIO_TEST_STATUS", "255", 255, "the largest exit status"},
      {"PELIO_TEST_RAISE", "15", 15, "ended by SIGTERM: the signal number"},
      {"PELIO_TEST_RAISE", "9", 9, "ended by SIGKILL: the signal number"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment setting(c.variable, c.value);
    EXPECT_EQ(statusOf(runner->run(kReporter, {})), c.expected) << c.why;
  }
}

TEST_F(ToolRunnerTest, AToolThatCannotStartFailsSayingWhy) {
  const std::string plainFile = directory_ + "/not-executable";
  std::ofstream(plainFile) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(plainFile.c_str(), 0644), 0);

  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    const char* why;
  };
  const Case cases[] = {
      {directory_ + "/missing", {}, "no file at the path"},
      {plainFile, {}, "a file without execute permission, even for root"},
      {directory_, {}, "a directory"},
      {"helper-report", {}, "a relative path, which would depend on the working directory"},
      {"", {}, "an empty path"},
      {kReporter + std::string(1, '\0') + "x", {}, "a NUL inside the path"},
      {kReporter, {std::string("a\0b", 3)}, "a NUL inside an argument would cut it short"},
  };
  ScopedEnvironment report("PELIO_TEST_REPORT", reportPath_);
  for (const Case& c : cases) {
    auto ran = runner->run(c.path, c.arguments);
    ASSERT_FALSE(ran) << c.why;
    EXPECT_NE(ran.error().code, 0) << c.why;
    EXPECT_FALSE(ran.error().message.empty()) << c.why;
  }
  EXPECT_FALSE(std::filesystem::exists(reportPath_)) << "nothing ran";
}

TEST_F(ToolRunnerTest, TheToolGetsNoExtraDescriptorsAndDefaultSignalHandling) {
  ScopedEnvironment report("PELIO_TEST_REPORT", reportPath_);
  // A descriptor someone opened without close-on-exec must not leak into the tool.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // A mask blocked on the calling thread and an ignored signal must not carry over either.
  sigset_t blocked;
  sigset_t previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {};
  struct sigaction previousAction {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousAction), 0);

  const std::int32_t status = statusOf(runner->run(kReporter, {}));

  ::sigaction(SIGUSR2, &previousAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(leaky);

  ASSERT_EQ(status, 0);
  EXPECT_EQ(reported("fd"), std::vector<std::string>{});
  EXPECT_EQ(reported("sigblk"), std::vector<std::string>{"0000000000000000"});
  // Only the standard signals 1 to 31 (bits 0 to 30) are checked: glibc's posix_spawn leaves its own
  // two internal signals (32 and 33) ignored in the child, which a glibc program re-arms at start.
  const auto ignored = reported("sigign");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(std::stoull(ignored[0], nullptr, 16) & 0x7FFFFFFFull, 0u) << ignored[0];
}

}  // namespace
}  // namespace pelio::platform
