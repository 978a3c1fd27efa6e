// pelioctl top and snapshot --pretty: their command lines, and runs against a scripted helper.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "CapturedPelioctl.h"
#include "Fakes/FakeHelperServer.h"
#include "pelioctl/Pelioctl.h"
#include "pelioctl/PelioctlCommands.h"
#include "pelioctl-view/TableFormatter.h"
#include "pelioctl-view/TopView.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/WireProtocol.h"

namespace pelio {
namespace {

using testing::FakeHelperServer;
using testing::Outcome;
using testing::runCaptured;

// Runs pelioctl in process against the fake helper, which admits it and answers each snapshot
// request with the next of replies (a document, or no buffer), then closes. Also the number of
// requests it saw.
std::pair<Outcome, int> againstHelper(FakeHelperServer& server, std::vector<std::string> arguments,
                                      std::vector<std::optional<std::string>> replies) {
  arguments.insert(arguments.begin(), "--socket=" + server.path());
  auto pending = std::async(std::launch::async, [&] { return runCaptured(arguments); });
  int requests = 0;
  {
    auto peer = server.accept();
    if (peer->valid() && peer->admit()) {
      for (const auto& reply : replies) {
        auto request = peer->readFrame();
        if (!request || request->type != FrameType::sampleProcesses) break;
        ++requests;
        peer->send(makeSnapshotReply(request->requestId, reply));
      }
    }
  }
  return {pending.get(), requests};
}

ProcessRow row(std::int32_t pid, double cpu) {
  ProcessRow r;
  r.pid = pid;
  r.ppid = 1;
  r.name = "p" + std::to_string(pid);
  r.user = "root";
  r.cpu = cpu;
  return r;
}

TEST(PelioctlTopArgumentsTest, TopAndPrettyParse) {
  auto top = parsePelioctlArguments({"--socket", "/tmp/s", "top"});
  ASSERT_TRUE(std::holds_alternative<PelioctlInvocation>(top));
  EXPECT_EQ(std::get<PelioctlInvocation>(top).command, PelioctlCommand::top);
  EXPECT_EQ(std::get<PelioctlInvocation>(top).socketPath, "/tmp/s");

  for (std::vector<std::string> argv : {std::vector<std::string>{"snapshot", "--pretty"}, {"--pretty", "snapshot"}}) {
    auto pretty = parsePelioctlArguments(argv);
    ASSERT_TRUE(std::holds_alternative<PelioctlInvocation>(pretty)) << argv[0];
    EXPECT_EQ(std::get<PelioctlInvocation>(pretty).command, PelioctlCommand::snapshot);
    EXPECT_TRUE(std::get<PelioctlInvocation>(pretty).pretty);
  }
  auto compact = parsePelioctlArguments({"snapshot"});
  EXPECT_FALSE(std::get<PelioctlInvocation>(compact).pretty) << "compact stays the default";

  EXPECT_NE(pelioctlHelp("top").find("q quits"), std::string::npos);

  auto options = parsePelioctlArguments({"top", "-d", "0.5", "--sort", "memory", "--user=www-data"});
  ASSERT_TRUE(std::holds_alternative<PelioctlInvocation>(options));
  const auto& withOptions = std::get<PelioctlInvocation>(options);
  EXPECT_EQ(withOptions.interval, std::chrono::milliseconds(500));
  EXPECT_EQ(withOptions.sort, "memory");
  EXPECT_EQ(withOptions.user, "www-data");
  EXPECT_NE(pelioctlHelp("snapshot").find("--pretty"), std::string::npos);
  EXPECT_NE(pelioctlHelp("").find("top"), std::string::npos);
}

TEST(PelioctlTopArgumentsTest, MisusesAreUsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    PelioctlUsageError expected;
  } cases[] = {
      // top takes no arguments
      {{"top", "5"}, {"top: unexpected argument '5'", "top"}},
      // --pretty belongs to snapshot only
      {{"show", "--pretty"}, {"--pretty is only for snapshot", "show"}},
      {{"top", "--pretty"}, {"--pretty is only for snapshot", "top"}},
      // and the live view's options to top
      {{"snapshot", "--sort", "cpu"}, {"-d, --sort and --user are only for top", "snapshot"}},
      {{"top", "--interval", "1"}, {"--interval is only for snapshot", "top"}},
      {{"top", "-d", "0"}, {"-d needs a number of seconds above 0 and at most 86400, not '0'", "top"}},
      {{"top", "--sort", "power2"},
       {"--sort takes cpu, memory, time, pid, name, disk, wakeups or power, not 'power2'", "top"}},
      {{"top", "--user="}, {"--user needs a user name", "top"}},
      {{"top", "-d"}, {"-d needs a number of seconds", "top"}},
  };
  for (const Case& c : cases) {
    auto parsed = parsePelioctlArguments(c.argv);
    ASSERT_TRUE(std::holds_alternative<PelioctlUsageError>(parsed)) << c.argv[0];
    EXPECT_EQ(std::get<PelioctlUsageError>(parsed), c.expected) << c.argv[0];
  }
}

TEST(PelioctlPrettyTest, SnapshotPrettyIndentsAndKeepsNumbersAsSent) {
  FakeHelperServer server;
  const std::string document = R"([{"pid":812,"cpu":12.50,"memory":18446744073709551615}])";
  auto [outcome, requests] = againstHelper(server, {"snapshot", "--pretty"}, {document});
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(outcome.status, kPelioctlSuccess) << outcome.err;
  EXPECT_EQ(outcome.out,
            "[\n"
            "  {\n"
            "    \"pid\": 812,\n"
            "    \"cpu\": 12.50,\n"
            "    \"memory\": 18446744073709551615\n"
            "  }\n"
            "]\n");
}

TEST(PelioctlPrettyTest, SnapshotPrettyOfTextThatIsNotJsonFailsAndPrintsNothing) {
  FakeHelperServer server;
  auto [outcome, requests] = againstHelper(server, {"snapshot", "--pretty"}, {std::string("[1,")});
  EXPECT_EQ(outcome.status, kPelioctlFailure);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("not JSON at byte 3"), std::string::npos) << outcome.err;
}

TEST(PelioctlTopCommandTest, WithoutATerminalPrintsTheSecondSnapshotByCpu) {
  FakeHelperServer server;
  std::vector<ProcessRow> first = {row(1, 0), row(2, 0)};
  std::vector<ProcessRow> second = {row(1, 2.5), row(2, 40), row(3, 7)};
  auto [outcome, requests] =
      againstHelper(server, {"top"}, {*JSONEncoder().encode(first), *JSONEncoder().encode(second)});
  EXPECT_EQ(requests, 2);
  ASSERT_EQ(outcome.status, kPelioctlSuccess) << outcome.err;
  std::vector<ProcessRow> sorted = {second[1], second[2], second[0]};
  // Linux reports no power: the table leaves its column out, as the live view does.
  EXPECT_EQ(outcome.out, "Processes: 3  CPU: 49.5%  Sort: cpu\n" + formatProcessTable(sorted, PowerColumn::leftOut));
  EXPECT_EQ(outcome.out.find(" W "), std::string::npos) << outcome.out;
}

// An empty view of a user who does not exist would look like an idle user; it is a usage error,
// before any connection, that names the user.
TEST(PelioctlTopCommandTest, AnUnknownUserIsAUsageError) {
  FakeHelperServer server;
  for (const char* user : {"no-such-user-pelio", "root\x1b[2J"}) {
    Outcome outcome = runCaptured({"--socket=" + server.path(), "top", std::string("--user=") + user});
    EXPECT_EQ(outcome.status, kPelioctlUsage) << user << ": " << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("pelioctl: --user: no user named '" + escapeForTerminal(user) + "'"))
        << outcome.err;
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << "the name is escaped";
    EXPECT_EQ(outcome.out, "");
  }
  // A user that exists goes on to the helper.
  std::string good = *JSONEncoder().encode(std::vector<ProcessRow>{row(1, 0)});
  auto [outcome, requests] = againstHelper(server, {"top", "--user", "root"}, {good, good});
  EXPECT_EQ(outcome.status, kPelioctlSuccess) << outcome.err;
  EXPECT_EQ(requests, 2);
}

TEST(PelioctlTopCommandTest, FailuresGiveTheirExitStatus) {
  std::string good = *JSONEncoder().encode(std::vector<ProcessRow>{row(1, 0)});
  struct Case {
    std::vector<std::optional<std::string>> replies;
    int expected;
    const char* why;
  } cases[] = {
      {{good}, kPelioctlNoHelper, "the helper closes after the first snapshot"},
      {{good, std::nullopt}, kPelioctlFailure, "the second snapshot has no buffer"},
      {{good, std::string("{}")}, kPelioctlFailure, "the second is not an array of rows"},
  };
  for (const Case& c : cases) {
    FakeHelperServer server;
    auto [outcome, requests] = againstHelper(server, {"top"}, c.replies);
    EXPECT_EQ(outcome.status, c.expected) << c.why << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.why;
    EXPECT_TRUE(outcome.err.starts_with("pelioctl: top: ")) << c.why << ": " << outcome.err;
  }
}

}  // namespace
}  // namespace pelio
