// Version and the four control requests of the Helper, through recording stand-ins.
#include "PelioHelper/Helper.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Fakes/FakeProcessSource.h"
#include "Fakes/RecordingSystemCalls.h"
#include "Fakes/RecordingToolRunner.h"

namespace pelio {
namespace {

using Call = RecordingSystemCalls::Call;
using Kind = RecordingSystemCalls::Kind;
using ToolRun = RecordingToolRunner::Run;

// Collects every reply with the thread it came on.
class CodeReplies {
 public:
  PelioHelperProtocol::CodeReply callback() {
    return [this](ReplyCode code) {
      std::lock_guard lock(mutex_);
      codes_.push_back(code);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  // The one reply, checked to have come once and on the calling thread before the handler returned.
  std::optional<ReplyCode> single() const {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(codes_.size(), 1u) << "exactly one reply";
    if (codes_.size() != 1) return std::nullopt;
    EXPECT_EQ(threads_[0], std::this_thread::get_id()) << "reply on the calling thread";
    return codes_[0];
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ReplyCode> codes_;
  std::vector<std::thread::id> threads_;
};

class HelperTest : public ::testing::Test {
 protected:
  explicit HelperTest(ToolTable tools = platform::linuxToolTable()) {
    auto source = std::make_unique<FakeProcessSource>();
    auto systemCalls = std::make_unique<RecordingSystemCalls>();
    auto toolRunner = std::make_unique<RecordingToolRunner>();
    calls = systemCalls.get();
    runner = toolRunner.get();
    helper = std::make_unique<Helper>(
        Helper::Dependencies{std::move(source), std::move(systemCalls), std::move(toolRunner), std::move(tools)});
  }

  std::optional<ReplyCode> signal(std::int32_t number, std::int32_t pid) {
    CodeReplies replies;
    helper->sendSignal(number, pid, replies.callback());
    return replies.single();
  }
  std::optional<ReplyCode> priority(std::int32_t value, std::int32_t pid) {
    CodeReplies replies;
    helper->setPriority(value, pid, replies.callback());
    return replies.single();
  }
  std::optional<ReplyCode> launchDaemon(std::optional<std::string> label, bool enabled) {
    CodeReplies replies;
    helper->setLaunchDaemon(std::move(label), enabled, replies.callback());
    return replies.single();
  }
  std::optional<ReplyCode> flush() {
    CodeReplies replies;
    helper->flushDNS(replies.callback());
    return replies.single();
  }

  RecordingSystemCalls* calls = nullptr;
  RecordingToolRunner* runner = nullptr;
  std::unique_ptr<Helper> helper;
};

// --- version ---

TEST_F(HelperTest, VersionAnswersOnceAtOnceOnTheCallingThread) {
  std::vector<std::string> answers;
  std::thread::id thread;
  helper->version([&](std::string version) {
    answers.push_back(std::move(version));
    thread = std::this_thread::get_id();
  });
  EXPECT_EQ(answers, std::vector<std::string>{"1"});
  EXPECT_EQ(thread, std::this_thread::get_id());
}

// --- signals ---

TEST_F(HelperTest, SignalToAPIDBelowTwoIsRefusedWithoutACall) {
  const std::int32_t pids[] = {
      1,          // the init process
      0,          // the caller's own process group
      -1,         // every process the caller may signal
      -42,        // the process group 42
      INT32_MIN,  // most negative
  };
  for (const std::int32_t pid : pids) {
    EXPECT_EQ(signal(15, pid), 1) << pid;
    EXPECT_EQ(signal(3, pid), 1) << pid << " with a signal outside the set too";
  }
  EXPECT_TRUE(calls->calls().empty());
}

TEST_F(HelperTest, EachAllowedSignalReachesKillUnchanged) {
  std::vector<Call> expected;
  for (const std::int32_t number : {1, 2, 15, 9, 17, 19, 30, 31}) {
    EXPECT_EQ(signal(number, 2), 0) << number;  // 2 is the lowest PID passed on
    expected.push_back({Kind::kKill, 2, number});
  }
  EXPECT_EQ(calls->calls(), expected);
}

TEST_F(HelperTest, SignalOutsideTheSetIsRefusedWithoutACall) {
  const std::int32_t numbers[] = {
      0,          // the null signal
      3,          // SIGQUIT: a real signal, but not offered
      6,          // SIGABRT
      18,         // SIGTSTP, between STOP and CONT
      32,         // one past USR2
      -1,         // negative
      -15,        // negative of an allowed number
      INT32_MIN,  // most negative
      INT32_MAX,  // largest
  };
  for (const std::int32_t number : numbers) {
    EXPECT_EQ(signal(number, 4242), 1) << number;
  }
  EXPECT_TRUE(calls->calls().empty());
}

TEST_F(HelperTest, KillsErrnoPassesThrough) {
  for (const int error : {3 /* ESRCH */, 1 /* EPERM */, 22 /* EINVAL */}) {
    calls->setResult(error);
    EXPECT_EQ(signal(9, 99999), error);
  }
}

// --- priorities ---

TEST_F(HelperTest, PriorityBoundsAndPIDsAreChecked) {
  struct Case {
    std::int32_t priority;
    std::int32_t pid;
    bool passed;
    const char* why;
  };
  const Case cases[] = {
      {-21, 100, false, "one below the lowest priority"},
      {-20, 100, true, "the lowest priority"},
      {0, 100, true, "the default priority"},
      {20, 100, true, "the highest priority"},
      {21, 100, false, "one above the highest priority"},
      {INT32_MIN, 100, false, "smallest 32-bit value does not wrap into range"},
      {INT32_MAX, 100, false, "largest 32-bit value does not wrap into range"},
      {0, 2, true, "PID 2 is the lowest passed on"},
      {0, 1, false, "the init process"},
      {0, 0, false, "PID 0 means the caller"},
      {0, -1, false, "negative PID"},
      {0, INT32_MIN, false, "most negative PID"},
      {99, 1, false, "both out of range: still one reply"},
  };
  for (const Case& c : cases) {
    const auto before = calls->calls().size();
    EXPECT_EQ(priority(c.priority, c.pid), c.passed ? 0 : 22) << c.why;
    const auto after = calls->calls();
    if (c.passed) {
      ASSERT_EQ(after.size(), before + 1) << c.why;
      EXPECT_EQ(after.back(), (Call{Kind::kSetPriority, c.pid, c.priority})) << c.why;
    } else {
      EXPECT_EQ(after.size(), before) << c.why << ": nothing called";
    }
  }
}

TEST_F(HelperTest, SetpriorityErrnoPassesThrough) {
  for (const int error : {3 /* ESRCH */, 13 /* EACCES */, 1 /* EPERM */}) {
    calls->setResult(error);
    EXPECT_EQ(priority(5, 300), error);
  }
}

TEST_F(HelperTest, TheSameRefusedPIDGivesEachRequestsOwnCode) {
  EXPECT_EQ(signal(15, 1), 1);
  EXPECT_EQ(priority(0, 1), 22);
  EXPECT_TRUE(calls->calls().empty());
}

// --- launch daemons and DNS, on each platform's table ---

// One platform's table, and what it must run, written out in full.
struct PlatformTools {
  const char* name;
  ToolTable table;
  std::string daemonTool;
  // The daemon tool's arguments for a label that passed.
  std::vector<std::string> (*daemonArguments)(bool enabled, const std::string& label);
  ToolRun cacheFlush;      // run first, its status dropped
  ToolRun resolverReload;  // run second, its status the reply
};

const PlatformTools kPlatformTools[] = {
    {"Linux", platform::linuxToolTable(), "/usr/bin/systemctl",
     [](bool enabled, const std::string& label) {
       return std::vector<std::string>{enabled ? "enable" : "disable", "--", label};
     },
     {"/usr/sbin/nscd", {"--invalidate=hosts"}},
     {"/usr/bin/resolvectl", {"flush-caches"}}},
    {"Darwin", platform::darwinToolTable(), "/bin/launchctl",
     [](bool enabled, const std::string& label) {
       return std::vector<std::string>{enabled ? "enable" : "disable", "system/" + label};
     },
     {"/usr/bin/dscacheutil", {"-flushcache"}},
     {"/usr/bin/killall", {"-HUP", "mDNSResponder"}}},
};

// By its name, so a test's listed name carries no dump of the table's bytes (which change each build).
void PrintTo(const PlatformTools& tools, std::ostream* out) { *out << tools.name; }

class ToolTableTest : public HelperTest, public ::testing::WithParamInterface<PlatformTools> {
 protected:
  ToolTableTest() : HelperTest(GetParam().table) {}
};

INSTANTIATE_TEST_SUITE_P(Platforms, ToolTableTest, ::testing::ValuesIn(kPlatformTools),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ToolTableTest, LabelsArePassedOnOnlyWhenAllowed) {
  struct Case {
    std::optional<std::string> label;
    bool passed;
    const char* why;
  };
  const Case cases[] = {
      {"", false, "empty"},
      {std::nullopt, false, "no string at all counts as empty"},
      {"com.example agent", false, "a space"},
      {"com.example/agent", false, "a slash"},
      {"com.example:agent", false, "a colon"},
      {"com.example\nagent", false, "a line break inside"},
      {"com.example.agent\n", false, "a line break at the very end"},
      {"com.example.agent\r", false, "a carriage return at the end"},
      {"com.example.agent\r\n", false, "CR LF at the end"},
      {std::string("com.example\0agent", 17), false, "a NUL inside"},
      {"com.exampl\xC3\xA9.agent", false, "an accented letter"},
      {"com.example.ag\xEF\xBC\xA5nt", false, "a full-width letter"},
      {"com.apple.", false, "the refused prefix alone"},
      {"com.apple.x", false, "the refused prefix and more"},
      {"com.apple.mDNSResponder", false, "a system daemon"},
      {"com.applex", true, "nine characters of the prefix, then no dot"},
      {"com.apple", true, "the prefix without its dot"},
      {"COM.APPLE.x", true, "the prefix test is case-sensitive"},
      {"com.Apple.x", true, "one capital is enough to differ"},
      {"-leading", true, "a leading hyphen is still a name, never an option"},
      {"--now", true, "an option's spelling is still a name"},
      {"...", true, "dots only"},
      {"a", true, "a single character"},
      {"ssh.service", true, "a unit name"},
      {"A-Z_a-z.0-9", true, "every kind of allowed character"},
      {std::string(5000, 'x'), true, "no upper bound on the length"},
  };
  const PlatformTools& tools = GetParam();
  for (const Case& c : cases) {
    const auto before = runner->runs().size();
    const auto text = c.label.value_or("");
    EXPECT_EQ(launchDaemon(c.label, true), c.passed ? 0 : 22) << c.why;
    const auto runs = runner->runs();
    if (c.passed) {
      ASSERT_EQ(runs.size(), before + 1) << c.why;
      EXPECT_EQ(runs.back(), (ToolRun{tools.daemonTool, tools.daemonArguments(true, text)})) << c.why;
    } else {
      EXPECT_EQ(runs.size(), before) << c.why << ": no process started";
    }
  }
}

TEST_P(ToolTableTest, EnabledChoosesTheSubcommandAndTheStatusIsTheReply) {
  const PlatformTools& tools = GetParam();
  runner->setStatus(tools.daemonTool, 113);
  EXPECT_EQ(launchDaemon("org.example.d", true), 113);
  EXPECT_EQ(launchDaemon("org.example.d", false), 113);
  runner->setStatus(tools.daemonTool, -1);
  EXPECT_EQ(launchDaemon("org.example.d", false), -1);
  const std::vector<ToolRun> expected = {
      {tools.daemonTool, tools.daemonArguments(true, "org.example.d")},
      {tools.daemonTool, tools.daemonArguments(false, "org.example.d")},
      {tools.daemonTool, tools.daemonArguments(false, "org.example.d")},
  };
  EXPECT_EQ(runner->runs(), expected);
}

TEST_P(ToolTableTest, FlushRunsBothToolsInOrderAndRepliesWithTheSecondsStatus) {
  struct Case {
    std::int32_t flushStatus;
    std::int32_t reloadStatus;
    ReplyCode expected;
    const char* why;
  };
  // -1 scripts a tool that is not installed.
  const Case cases[] = {
      {0, 0, 0, "both succeed"},
      {-1, 0, 0, "the flush tool did not start: the second still runs"},
      {1, 0, 0, "the flush tool failed: its status is dropped"},
      {0, 1, 1, "the second tool failed: its own status"},
      {0, -1, 0, "the second tool is not installed: the flush's status"},
      {7, -1, 7, "the second tool is not installed: the flush's status, even a failure"},
      {-1, -1, kNoDnsCache, "neither is installed: no cache to flush"},
  };
  const PlatformTools& tools = GetParam();
  for (const Case& c : cases) {
    runner->setStatus(tools.cacheFlush.path, c.flushStatus);
    runner->setStatus(tools.resolverReload.path, c.reloadStatus);
    const auto before = runner->runs().size();
    EXPECT_EQ(flush(), c.expected) << c.why;
    const auto runs = runner->runs();
    ASSERT_EQ(runs.size(), before + 2) << c.why;
    EXPECT_EQ(runs[before], tools.cacheFlush) << c.why;
    EXPECT_EQ(runs[before + 1], tools.resolverReload) << c.why;
  }
}

// --- the same requests through the real tool runner ---

const std::string kReporter = std::string(PELIO_TEST_PROGRAMS_DIR) + "/helper-report";
const std::string kMissing = "/nonexistent/pelio-test/tool";

// This platform's tool paths replaced by the given ones; the argument lists stay as shipped.
ToolTable toolsAt(const std::string& daemonTool, const std::string& flushCache, const std::string& reload) {
  ToolTable tools = platform::makeToolTable();
  tools.enableDaemon.path = daemonTool;
  tools.disableDaemon.path = daemonTool;
  tools.flushCache.path = flushCache;
  tools.reloadResolver.path = reload;
  return tools;
}

std::unique_ptr<Helper> realHelper(ToolTable tools) {
  return std::make_unique<Helper>(Helper::Dependencies{std::make_unique<FakeProcessSource>(),
                                                       std::make_unique<RecordingSystemCalls>(),
                                                       platform::makeToolRunner(), std::move(tools)});
}

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelio-helper-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ::setenv("PELIO_TEST_REPORT", (directory_ + "/report").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PELIO_TEST_REPORT");
    ::unsetenv("PELIO_TEST_STATUS");
    ::unsetenv("PELIO_TEST_RAISE");
    std::filesystem::remove_all(directory_);
  }
  std::vector<std::string> reportedArguments() const {
    std::ifstream file(directory_ + "/report");
    std::vector<std::string> values;
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("arg ", 0) == 0) values.push_back(line.substr(4));
    }
    return values;
  }

  std::string directory_;
};

TEST_F(RealToolsTest, LaunchDaemonStatusComesFromTheTool) {
  struct Case {
    std::string daemonTool;
    const char* status;  // PELIO_TEST_STATUS, or null
    const char* raise;   // PELIO_TEST_RAISE, or null
    std::int32_t expected;
    const char* why;
  };
  const Case cases[] = {
      {kReporter, "0", nullptr, 0, "the tool succeeded"},
      {kReporter, "37", nullptr, 37, "the tool's own failure status"},
      {kReporter, nullptr, "15", 15, "the tool was killed by SIGTERM"},
      {kMissing, nullptr, nullptr, -1, "the tool is missing"},
  };
  for (const Case& c : cases) {
    c.status ? ::setenv("PELIO_TEST_STATUS", c.status, 1) : ::unsetenv("PELIO_TEST_STATUS");
    c.raise ? ::setenv("PELIO_TEST_RAISE", c.raise, 1) : ::unsetenv("PELIO_TEST_RAISE");
    auto helper = realHelper(toolsAt(c.daemonTool, kMissing, kMissing));
    CodeReplies replies;
    helper->setLaunchDaemon("org.example.agent", false, replies.callback());
    EXPECT_EQ(replies.single(), c.expected) << c.why;
  }
  // The three runs that started each saw exactly the command line.
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {kReporter, "disable", "--", "org.example.agent"});
  EXPECT_EQ(reportedArguments(), expected);
}

TEST_F(RealToolsTest, FlushRepliesWithTheSecondToolsStatusWhateverTheFlushDid) {
  struct Case {
    std::string flushCache;
    std::string reload;
    std::int32_t expected;
    const char* why;
  };
  // A file that is there but cannot be executed: the tool is installed and did not start.
  const std::string notExecutable = std::string(PELIO_TEST_PROGRAMS_DIR);
  ::setenv("PELIO_TEST_STATUS", "1", 1);
  const Case cases[] = {
      {kMissing, kReporter, 1, "the flush tool is missing: the second still runs and gives its status"},
      {kReporter, kMissing, 1, "the second tool is missing: the flush's status"},
      {kReporter, kReporter, 1, "both run"},
      {kMissing, kMissing, kNoDnsCache, "neither is installed: no cache to flush"},
      {kMissing, notExecutable, -1, "the second tool is there and did not start"},
      {notExecutable, kMissing, -1, "the flush tool is there and did not start, the second missing"},
  };
  for (const Case& c : cases) {
    auto helper = realHelper(toolsAt(kMissing, c.flushCache, c.reload));
    CodeReplies replies;
    helper->flushDNS(replies.callback());
    EXPECT_EQ(replies.single(), c.expected) << c.why;
  }
  const std::vector<std::string> expected = {
      kReporter, "flush-caches",        // case 1: the second tool only
      kReporter, "--invalidate=hosts",  // case 2: the flush only
      kReporter, "--invalidate=hosts",  // case 3: the flush first,
      kReporter, "flush-caches",        //         then the second
  };
  EXPECT_EQ(reportedArguments(), expected);
}

}  // namespace
}  // namespace pelio
