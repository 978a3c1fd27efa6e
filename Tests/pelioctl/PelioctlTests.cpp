// pelioctl's commands run in process against a scripted helper: what goes on the wire, what is printed, exit statuses.
#include "pelioctl/Pelioctl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "CapturedPelioctl.h"
#include "Fakes/FakeHelperServer.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/WireProtocol.h"

namespace pelio {
namespace {

using testing::FakeHelperServer;
using testing::Outcome;
using testing::runCaptured;

// Runs pelioctl against the fake helper, which admits it, records its one request and answers
// with reply (or closes without a word when reply is none).
struct Exchange {
  Outcome outcome;
  std::optional<Frame> request;
};

Exchange exchange(FakeHelperServer& server, std::vector<std::string> arguments,
                  std::function<std::optional<Frame>(const Frame& request)> reply) {
  arguments.insert(arguments.begin(), "--socket=" + server.path());
  auto pending = std::async(std::launch::async, [&] { return runCaptured(arguments); });
  Exchange result;
  {
    auto peer = server.accept();
    if (peer->valid() && peer->admit()) {
      result.request = peer->readFrame();
      if (result.request) {
        if (auto answer = reply(*result.request)) peer->send(*answer);
      }
    }
    // Leaving the scope closes the helper's end, so a pelioctl still waiting hears of it.
  }
  result.outcome = pending.get();
  return result;
}

class PelioctlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.path().empty()) << "fake helper socket"; }
  FakeHelperServer server_;
};

TEST_F(PelioctlTest, ControlCommandsSendTheirRequestAndPrintTheReplyCode) {
  struct Case {
    std::vector<std::string> argv;
    std::function<Frame(std::uint64_t id)> expected;
    ReplyCode code;
    int status;
    std::string err;  // the code's meaning, on stderr
    const char* why;
  } cases[] = {
      {{"signal", "STOP", "4242"}, [](std::uint64_t id) { return makeSendSignal(id, 17, 4242); }, 0, 0, "",
       "a signal name goes in the wire numbering"},
      {{"signal", "19", "4242"}, [](std::uint64_t id) { return makeSendSignal(id, 17, 4242); }, 0, 0, "",
       "19 is STOP here, 17 on the wire"},
      {{"signal", "10", "4242"}, [](std::uint64_t id) { return makeSendSignal(id, 30, 4242); }, 3, 1,
       "3: no such process\n", "10 is USR1 here, 30 on the wire; the helper's 3 in words"},
      {{"signal", "sigusr1", "4242"}, [](std::uint64_t id) { return makeSendSignal(id, 30, 4242); }, 1, 1,
       "1: not permitted (polkit did not grant " PELIO_MAKER_PREFIX
       ".pelio.helper.signal; run it as root, or have an administrator allow it)\n",
       "the helper's 1 in words"},
      {{"renice", "-5", "4242"}, [](std::uint64_t id) { return makeSetPriority(id, -5, 4242); }, 0, 0, "",
       "a negative priority"},
      {{"renice", "20", "4242"}, [](std::uint64_t id) { return makeSetPriority(id, 20, 4242); }, 0, 0,
       "note: this system caps the nice value at 19; the process runs at 19\n", "20 is capped here"},
      {{"renice", "40", "4242"}, [](std::uint64_t id) { return makeSetPriority(id, 40, 4242); }, 22, 1,
       "22: refused: the priority is not from -20 to 20, or the PID is below 2\n", "the helper's refusal"},
      {{"renice", "-5", "4242"}, [](std::uint64_t id) { return makeSetPriority(id, -5, 4242); }, 13, 1,
       "13: permission denied\n", "another errno in the C library's words"},
      {{"daemon", "enable", "org.example.agent"},
       [](std::uint64_t id) { return makeSetLaunchDaemon(id, std::string("org.example.agent"), true); }, 0, 0, "",
       "daemon enable"},
      {{"daemon", "disable", "com.apple.x"},
       [](std::uint64_t id) { return makeSetLaunchDaemon(id, std::string("com.apple.x"), false); }, 22, 1,
       "22: refused: not a valid label\n", "daemon disable, refused"},
      {{"daemon", "enable", "ssh.service"},
       [](std::uint64_t id) { return makeSetLaunchDaemon(id, std::string("ssh.service"), true); }, 5, 1,
       "5: the tool exited with status 5\n", "a tool's status is not an errno"},
      {{"flush-dns"}, [](std::uint64_t id) { return makeFlushDNS(id); }, -1, 1, "-1: the tool did not start\n",
       "a tool that did not start"},
      {{"flush-dns"}, [](std::uint64_t id) { return makeFlushDNS(id); }, -3, 4,
       "-3: no DNS cache to flush: neither nscd nor systemd-resolved is installed, so nothing ran\n",
       "no cache to flush is neither success nor failure"},
      {{"daemon", "enable", "x"}, [](std::uint64_t id) { return makeSetLaunchDaemon(id, std::string("x"), true); },
       -3, 1, "-3: the tool exited with status -3\n", "the no-cache code means nothing for a daemon request"},
      {{"daemon", "disable", "x"}, [](std::uint64_t id) { return makeSetLaunchDaemon(id, std::string("x"), false); },
       -2, 1,
       "-2: not authorized: nothing ran (polkit did not grant " PELIO_MAKER_PREFIX
       ".pelio.helper.daemon; run it as root, or have an administrator allow it)\n",
       "an authorization refusal is no tool's status"},
      {{"flush-dns"}, [](std::uint64_t id) { return makeFlushDNS(id); }, -2, 1,
       "-2: not authorized: nothing ran (polkit did not grant " PELIO_MAKER_PREFIX
       ".pelio.helper.flush-dns; run it as root, or have an administrator allow it)\n",
       "the same for the DNS flush"},
  };
  for (const Case& c : cases) {
    FakeHelperServer server;
    Exchange result = exchange(server, c.argv, [&](const Frame& request) {
      return std::optional<Frame>(makeCodeReply(request.requestId, c.code));
    });
    ASSERT_TRUE(result.request.has_value()) << c.why;
    EXPECT_EQ(*result.request, c.expected(result.request->requestId)) << c.why;
    EXPECT_EQ(result.outcome.out, std::to_string(c.code) + "\n") << c.why;
    EXPECT_EQ(result.outcome.err, c.err) << c.why;
    EXPECT_EQ(result.outcome.status, c.status) << c.why << ": " << result.outcome.err;
  }
}

TEST_F(PelioctlTest, VersionPrintsTheHelpersVersion) {
  Exchange result = exchange(server_, {"version"}, [](const Frame& request) {
    return std::optional<Frame>(makeVersionReply(request.requestId, "1"));
  });
  ASSERT_TRUE(result.request.has_value());
  EXPECT_EQ(result.request->type, FrameType::version);
  EXPECT_EQ(result.outcome.out, "1\n");
  EXPECT_EQ(result.outcome.status, 0);
}

TEST_F(PelioctlTest, SnapshotWritesTheBytesAsReceivedEndingInANewline) {
  struct Case {
    std::string document, out;
  } cases[] = {
      {std::string("[{\"name\":\"a\\u0000b\"}]\0tail", 26), std::string("[{\"name\":\"a\\u0000b\"}]\0tail\n", 27)},
      {"[]\n", "[]\n"},
  };
  for (const Case& c : cases) {
    FakeHelperServer server;
    Exchange result = exchange(server, {"snapshot"}, [&](const Frame& request) {
      return std::optional<Frame>(makeSnapshotReply(request.requestId, c.document));
    });
    EXPECT_EQ(result.outcome.out, c.out) << "nothing changed, one newline at the end";
    EXPECT_EQ(result.outcome.status, 0);
  }
}

TEST_F(PelioctlTest, SnapshotWithAnIntervalPrintsTheSecondOfTwo) {
  auto pending = std::async(std::launch::async, [&] {
    return runCaptured({"--socket=" + server_.path(), "snapshot", "--interval", "0.05"});
  });
  std::vector<FrameType> requests;
  {
    auto peer = server_.accept();
    ASSERT_TRUE(peer->valid() && peer->admit());
    for (const char* document : {"[\"first\"]", "[\"second\"]"}) {
      auto request = peer->readFrame();
      ASSERT_TRUE(request.has_value());
      requests.push_back(request->type);
      peer->send(makeSnapshotReply(request->requestId, std::string(document)));
    }
  }
  Outcome outcome = pending.get();
  EXPECT_EQ(requests, (std::vector<FrameType>{FrameType::sampleProcesses, FrameType::sampleProcesses}));
  EXPECT_EQ(outcome.out, "[\"second\"]\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST_F(PelioctlTest, SnapshotWithoutABufferFails) {
  Exchange result = exchange(server_, {"snapshot"}, [](const Frame& request) {
    return std::optional<Frame>(makeSnapshotReply(request.requestId, std::nullopt));
  });
  EXPECT_EQ(result.outcome.out, "");
  EXPECT_NE(result.outcome.err.find("no buffer"), std::string::npos) << result.outcome.err;
  EXPECT_EQ(result.outcome.status, kPelioctlFailure);
}

// A helper that closes before replying, on every connection: a request that changes nothing goes
// once more on a new connection, a signal never twice, and pelioctl then exits 3.
TEST_F(PelioctlTest, AHelperThatClosesWithoutAReplyExitsThree) {
  struct Case {
    std::vector<std::string> argv;
    FrameType request;
    int connections;
    const char* said;
  } cases[] = {
      {{"version"}, FrameType::version, 2, "closed the connection before replying"},
      {{"snapshot"}, FrameType::sampleProcesses, 2, "closed the connection before replying"},
      {{"signal", "TERM", "5"}, FrameType::sendSignal, 1, "may have been carried out, and was not sent again"},
  };
  for (const Case& c : cases) {
    FakeHelperServer server;
    std::vector<std::string> argv = c.argv;
    argv.insert(argv.begin(), "--socket=" + server.path());
    auto pending = std::async(std::launch::async, [&] { return runCaptured(argv); });
    for (int i = 0; i < c.connections; ++i) {
      // Each peer closes its end when it goes, after reading the request.
      auto peer = server.accept();
      ASSERT_TRUE(peer->valid()) << c.argv[0] << ": connection " << i + 1;
      ASSERT_TRUE(peer->admit()) << c.argv[0];
      auto request = peer->readFrame();
      ASSERT_TRUE(request.has_value()) << c.argv[0];
      EXPECT_EQ(request->type, c.request) << c.argv[0];
    }
    Outcome outcome = pending.get();
    EXPECT_EQ(outcome.status, kPelioctlNoHelper) << c.argv[0] << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.argv[0];
    EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
  }
}

TEST_F(PelioctlTest, AHelperThatRefusesAdmissionExitsThree) {
  auto pending = std::async(std::launch::async, [&] { return runCaptured({"--socket", server_.path(), "version"}); });
  server_.accept()->close();
  Outcome outcome = pending.get();
  EXPECT_EQ(outcome.status, kPelioctlNoHelper);
  EXPECT_NE(outcome.err.find("the helper refused this client: "), std::string::npos) << outcome.err;
}

TEST_F(PelioctlTest, NothingListeningExitsThree) {
  Outcome outcome = runCaptured({"--socket", server_.directory() + "/absent", "flush-dns"});
  EXPECT_EQ(outcome.status, kPelioctlNoHelper);
  EXPECT_NE(outcome.err.find(server_.directory() + "/absent"), std::string::npos) << outcome.err;
}

TEST(PelioctlUsageTest, UsageErrorsExitTwoAndHelpExitsZero) {
  Outcome bad = runCaptured({"renice", "five", "1234"});
  EXPECT_EQ(bad.status, kPelioctlUsage);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("five"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("usage: pelioctl [--socket PATH] renice PRIORITY PID"), std::string::npos) << bad.err;

  Outcome none = runCaptured({});
  EXPECT_EQ(none.status, kPelioctlUsage);
  EXPECT_NE(none.err.find("usage:"), std::string::npos);

  for (std::vector<std::string> argv : {std::vector<std::string>{"--help"}, {"help"}, {"signal", "--help"}}) {
    Outcome help = runCaptured(argv);
    EXPECT_EQ(help.status, 0) << argv[0];
    EXPECT_EQ(help.err, "") << argv[0];
    EXPECT_TRUE(help.out.starts_with("usage: pelioctl")) << help.out;
  }
}

// Signals the user names in this machine's numbering; anything else is a usage error that lists
// the eight, and --list prints them with their numbers here, without a helper.
TEST(PelioctlUsageTest, AnUnknownSignalListsTheEightAndListPrintsThemWithLocalNumbers) {
  for (const char* signal : {"17", "3", "QUIT", "0", "-9"}) {
    Outcome bad = runCaptured({"--socket=/nonexistent", "signal", signal, "1234"});
    EXPECT_EQ(bad.status, kPelioctlUsage) << signal;
    EXPECT_EQ(bad.out, "") << signal;
    EXPECT_NE(bad.err.find("HUP 1, INT 2, KILL 9, TERM 15, STOP 19, CONT 18, USR1 10, USR2 12"), std::string::npos)
        << bad.err;
  }
  Outcome list = runCaptured({"--socket=/nonexistent", "signal", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "HUP 1\nINT 2\nKILL 9\nTERM 15\nSTOP 19\nCONT 18\nUSR1 10\nUSR2 12\n");
  for (std::vector<std::string> argv : {std::vector<std::string>{"signal", "--list", "TERM"}, {"version", "--list"}}) {
    EXPECT_EQ(runCaptured(argv).status, kPelioctlUsage) << argv[1];
  }
}

TEST(PelioctlUsageTest, VersionOptionPrintsPelioctlsOwnVersion) {
  Outcome own = runCaptured({"--socket=/nonexistent", "--version"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(own.out.starts_with("pelioctl ")) << own.out;
  EXPECT_TRUE(own.out.ends_with("\n")) << own.out;
  EXPECT_EQ(runCaptured({"--version", "snapshot"}).status, kPelioctlUsage);
}

std::string rowJson(std::int32_t pid, const std::string& name) {
  ProcessRow row;
  row.pid = pid;
  row.ppid = 1;
  row.name = name;
  row.user = "root";
  row.memory = 2048;
  row.status = "Running";
  auto json = JSONEncoder().encode(row);
  return json ? *json : std::string();
}

TEST(PelioctlShowTest, ShowsADocumentFromStandardInputOrAFile) {
  std::string document = "[" + rowJson(812, "Editor") + "," + rowJson(813, "Agent") + "]";
  Outcome fromStdin = runCaptured({"show"}, document);
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  std::istringstream lines(fromStdin.out);
  std::vector<std::string> table;
  for (std::string line; std::getline(lines, line);) table.push_back(line);
  ASSERT_EQ(table.size(), 3u) << fromStdin.out;
  EXPECT_TRUE(table[0].starts_with("PID"));
  EXPECT_TRUE(table[1].starts_with("812")) << table[1];
  EXPECT_TRUE(table[1].ends_with("Editor")) << table[1];
  EXPECT_NE(table[1].find("2.0 KiB"), std::string::npos) << table[1];
  EXPECT_TRUE(table[2].ends_with("Agent")) << table[2];

  FakeHelperServer scratch;  // only for its temp dir
  std::string file = scratch.directory() + "/saved.json";
  std::ofstream(file) << document;
  Outcome fromFile = runCaptured({"show", file});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, fromStdin.out);
}

TEST(PelioctlShowTest, ABadDocumentFailsNamingTheFirstBadMember) {
  std::string good = rowJson(812, "Editor");
  std::string withoutIsApp = good.substr(0, good.find(",\"isApp\"")) + "}";
  ASSERT_NE(withoutIsApp, good) << "the fixture removed a member";
  struct Case {
    std::string document;
    std::string mentions;
    const char* why;
  } cases[] = {
      {"[" + good + "," + withoutIsApp + "]", "\"isApp\"", "the second row lacks isApp"},
      {"[" + good + "," + withoutIsApp + "]", "row 1", "and the message says which row"},
      {"{}", "", "not an array"},
      {"", "", "an empty file"},
  };
  for (const Case& c : cases) {
    Outcome outcome = runCaptured({"show", "-"}, c.document);
    EXPECT_EQ(outcome.status, kPelioctlFailure) << c.why;
    EXPECT_EQ(outcome.out, "") << c.why;
    EXPECT_TRUE(outcome.err.starts_with("pelioctl: show: standard input: ")) << c.why << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.mentions), std::string::npos) << c.why << ": " << outcome.err;
  }
}

TEST(PelioctlShowTest, AMissingFileFailsNamingIt) {
  Outcome outcome = runCaptured({"show", "/nonexistent-pelio-dir/saved.json"});
  EXPECT_EQ(outcome.status, kPelioctlFailure);
  EXPECT_NE(outcome.err.find("/nonexistent-pelio-dir/saved.json"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("No such file"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace pelio
