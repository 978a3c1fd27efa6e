// pelioctl's argument parser: commands, options, numbers, signal names and usage errors.
#include "pelioctl/PelioctlCommands.h"

#include <gtest/gtest.h>

#include <climits>

namespace pelio {
namespace {

PelioctlInvocation invocation(PelioctlCommand command) {
  PelioctlInvocation result;
  result.command = command;
  return result;
}

PelioctlInvocation withSocket(PelioctlInvocation base, std::string path) {
  base.socketPath = std::move(path);
  return base;
}

PelioctlInvocation help(std::string topic = "") {
  PelioctlInvocation result = invocation(PelioctlCommand::help);
  result.helpTopic = std::move(topic);
  return result;
}

PelioctlInvocation signalOf(std::int32_t signal, std::int32_t pid) {
  PelioctlInvocation result = invocation(PelioctlCommand::signal);
  result.signal = signal;
  result.pid = pid;
  return result;
}

PelioctlInvocation renice(std::int32_t priority, std::int32_t pid) {
  PelioctlInvocation result = invocation(PelioctlCommand::renice);
  result.priority = priority;
  result.pid = pid;
  return result;
}

PelioctlInvocation daemon(bool enabled, std::string label) {
  PelioctlInvocation result = invocation(PelioctlCommand::daemon);
  result.enabled = enabled;
  result.label = std::move(label);
  return result;
}

PelioctlInvocation show(std::string file) {
  PelioctlInvocation result = invocation(PelioctlCommand::show);
  result.file = std::move(file);
  return result;
}

TEST(PelioctlArgumentsTest, ParsesEachCommand) {
  struct Case {
    std::vector<std::string> argv;
    PelioctlInvocation expected;
    const char* why;
  } cases[] = {
      {{"version"}, invocation(PelioctlCommand::version), "version"},
      {{"snapshot"}, invocation(PelioctlCommand::snapshot), "snapshot"},
      {{"flush-dns"}, invocation(PelioctlCommand::flushDNS), "flush-dns"},
      {{"show"}, show("-"), "show without a file reads standard input"},
      {{"show", "-"}, show("-"), "show - reads standard input"},
      {{"show", "saved.json"}, show("saved.json"), "show a file"},
      {{"show", "--", "-odd.json"}, show("-odd.json"), "-- lets a file name start with -"},
      {{"signal", "STOP", "1234"}, signalOf(17, 1234), "a name, sent in the wire numbering"},
      {{"signal", "9", "1234"}, signalOf(9, 1234), "KILL is 9 on both sides"},
      {{"signal", "19", "1234"}, signalOf(17, 1234), "a local number, translated"},
      {{"signal", "TERM", "-1"}, signalOf(15, -1), "a negative PID is an argument, not an option"},
      {{"renice", "-5", "1234"}, renice(-5, 1234), "renice -5: a negative priority"},
      {{"renice", "+5", "1234"}, renice(5, 1234), "an explicit plus sign"},
      {{"renice", "-2147483648", "2147483647"}, renice(INT32_MIN, INT32_MAX), "the 32-bit extremes"},
      {{"daemon", "enable", "org.example.agent"}, daemon(true, "org.example.agent"), "daemon enable"},
      {{"daemon", "disable", "org.example.agent"}, daemon(false, "org.example.agent"), "daemon disable"},
      {{"daemon", "enable", "com.apple.x"}, daemon(true, "com.apple.x"), "the label is the helper's to judge"},
      {{"daemon", "enable", ""}, daemon(true, ""), "so is an empty one"},
      {{"--socket", "/tmp/s", "version"}, withSocket(invocation(PelioctlCommand::version), "/tmp/s"), "--socket PATH"},
      {{"--socket=/tmp/s", "version"}, withSocket(invocation(PelioctlCommand::version), "/tmp/s"), "--socket=PATH"},
      {{"version", "--socket", "/tmp/s"}, withSocket(invocation(PelioctlCommand::version), "/tmp/s"),
       "--socket after the command"},
      {{"--socket", "/a", "--socket=/b", "version"}, withSocket(invocation(PelioctlCommand::version), "/b"),
       "the last --socket wins"},
      {{"--socket", "-weird", "version"}, withSocket(invocation(PelioctlCommand::version), "-weird"),
       "--socket takes the next word whatever it looks like"},
      {{"--sock=/tmp/s", "version"}, withSocket(invocation(PelioctlCommand::version), "/tmp/s"),
       "a long option by a prefix only it has, as getopt_long reads it"},
      {{"renice", "--socket", "/tmp/s", "-5", "1234"}, withSocket(renice(-5, 1234), "/tmp/s"),
       "a negative number right after an option's value"},
      {{"signal", "TERM", "--", "-1"}, signalOf(15, -1), "a negative PID after --"},
  };
  for (const Case& c : cases) {
    PelioctlParse parsed = parsePelioctlArguments(c.argv);
    ASSERT_TRUE(std::holds_alternative<PelioctlInvocation>(parsed))
        << c.why << ": " << std::get<PelioctlUsageError>(parsed).message;
    EXPECT_EQ(std::get<PelioctlInvocation>(parsed), c.expected) << c.why;
  }
}

TEST(PelioctlArgumentsTest, HelpComesFromEveryCommand) {
  struct Case {
    std::vector<std::string> argv;
    PelioctlInvocation expected;
    const char* why;
  } cases[] = {
      {{"--help"}, help(), "pelioctl --help"},
      {{"-h"}, help(), "pelioctl -h"},
      {{"help"}, help(), "pelioctl help"},
      {{"help", "signal"}, help("signal"), "help COMMAND"},
      {{"help", "help"}, help(), "help help is the overview"},
      {{"signal", "--help"}, help("signal"), "a command's --help"},
      {{"renice", "-h"}, help("renice"), "a command's -h"},
      {{"daemon", "enable", "--help"}, help("daemon"), "--help after some arguments"},
      {{"signal", "BOGUS", "x", "--help"}, help("signal"), "--help wins over bad arguments"},
      {{"show", "--help"}, help("show"), "show --help"},
      {{"flush-dns", "--help"}, help("flush-dns"), "flush-dns --help"},
      {{"--socket=/tmp/s", "version", "--help"}, withSocket(help("version"), "/tmp/s"), "with --socket"},
  };
  for (const Case& c : cases) {
    PelioctlParse parsed = parsePelioctlArguments(c.argv);
    ASSERT_TRUE(std::holds_alternative<PelioctlInvocation>(parsed))
        << c.why << ": " << std::get<PelioctlUsageError>(parsed).message;
    EXPECT_EQ(std::get<PelioctlInvocation>(parsed), c.expected) << c.why;
  }
}

TEST(PelioctlArgumentsTest, RejectsBadCommandLinesWithTheirCommandsUsage) {
  struct Case {
    std::vector<std::string> argv;
    std::string usageOf;
    std::string mentions;
    const char* why;
  } cases[] = {
      {{}, "", "no command", "nothing at all"},
      {{"--socket", "/tmp/s"}, "", "no command", "an option but no command"},
      {{"frobnicate"}, "", "frobnicate", "an unknown command"},
      {{"--verbose", "version"}, "", "--verbose", "an unknown option before the command"},
      {{"version", "-x"}, "version", "-x", "an unknown option after it"},
      {{"version", "extra"}, "version", "extra", "version takes no argument"},
      {{"snapshot", "now"}, "snapshot", "now", "snapshot takes no argument"},
      {{"flush-dns", "all"}, "flush-dns", "all", "flush-dns takes no argument"},
      {{"show", "a.json", "b.json"}, "show", "b.json", "show takes one file"},
      {{"show", ""}, "show", "empty", "an empty file name"},
      {{"--socket"}, "", "--socket", "--socket without its path"},
      {{"--socket="}, "", "--socket", "--socket= with an empty path"},
      {{"--socket", "", "version"}, "", "--socket", "--socket with an empty path"},
      {{"signal"}, "signal", "missing", "signal without arguments"},
      {{"signal", "TERM"}, "signal", "missing", "signal without a PID"},
      {{"signal", "TERM", "1", "2"}, "signal", "'2'", "signal with one argument too many"},
      {{"signal", "BOGUS", "1234"}, "signal", "BOGUS", "an unknown signal name"},
      {{"signal", "SIG", "1234"}, "signal", "SIG", "SIG alone names no signal"},
      {{"signal", "SIGSIGTERM", "1234"}, "signal", "SIGSIGTERM", "SIG only once"},
      {{"signal", "SEGV", "1234"}, "signal", "SEGV", "a real signal outside the named set"},
      {{"signal", "TERM", "12ab"}, "signal", "12ab", "a PID with letters after its digits"},
      {{"signal", "TERM", " 12"}, "signal", "PID", "a PID with a leading space"},
      {{"signal", "TERM", "2147483648"}, "signal", "2147483648", "a PID past the 32-bit range"},
      {{"renice", "5"}, "renice", "missing", "renice without a PID"},
      {{"renice", "1e3", "1234"}, "renice", "PRIORITY", "a priority in exponent form"},
      {{"renice", "-2147483649", "1234"}, "renice", "PRIORITY", "a priority below the 32-bit range"},
      {{"renice", "--5", "1234"}, "renice", "--5", "two minus signs make an option"},
      {{"renice", "-", "1234"}, "renice", "PRIORITY", "a sign without digits"},
      {{"daemon", "enable"}, "daemon", "missing", "daemon without a label"},
      {{"daemon", "start", "org.example.agent"}, "daemon", "start", "neither enable nor disable"},
      {{"daemon", "Enable", "org.example.agent"}, "daemon", "Enable", "the words are lowercase"},
      {{"help", "frobnicate"}, "help", "frobnicate", "help for an unknown command"},
      {{"help", "signal", "renice"}, "help", "renice", "help for two commands"},
      {{"--so=/tmp/s", "version"}, "", "--so=/tmp/s", "a prefix of both --socket and --sort"},
      {{"snapshot", "--pretty=yes"}, "snapshot", "--pretty=yes", "a value for an option that takes none"},
      {{"version", "-hx"}, "version", "-x", "an unknown letter in a cluster"},
  };
  for (const Case& c : cases) {
    PelioctlParse parsed = parsePelioctlArguments(c.argv);
    ASSERT_TRUE(std::holds_alternative<PelioctlUsageError>(parsed)) << c.why;
    const auto& error = std::get<PelioctlUsageError>(parsed);
    EXPECT_EQ(error.command, c.usageOf) << c.why;
    EXPECT_NE(error.message.find(c.mentions), std::string::npos) << c.why << ": " << error.message;
  }
}

// Names and this machine's (Linux's) numbers in, the wire numbers out.
TEST(PelioctlArgumentsTest, SignalNamesAndLocalNumbersGoInTheWireNumbering) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"HUP", 1},      {"INT", 2},       {"KILL", 9},    {"TERM", 15},       {"STOP", 17},
      {"CONT", 19},    {"USR1", 30},     {"USR2", 31},   {"SIGSTOP", 17},    {"sigcont", 19},
      {"SigUsr2", 31}, {"term", 15},     {"1", 1},       {"2", 2},           {"9", 9},
      {"15", 15},      {"19", 17},       {"18", 19},     {"10", 30},         {"12", 31},
      {"+19", 17},
      // 17 is SIGCHLD here and 31 SIGSYS; neither is one of the eight, whatever they mean on the wire.
      {"17", std::nullopt},              {"30", std::nullopt},              {"31", std::nullopt},
      {"0", std::nullopt},               {"-1", std::nullopt},              {"3", std::nullopt},
      {"SIGKILL ", std::nullopt},        {"USR3", std::nullopt},            {"", std::nullopt},
      {"SIG9", std::nullopt},            {"QUIT", std::nullopt},            {"9x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSignal(c.text), c.expected) << "'" << c.text << "'";
}

TEST(PelioctlArgumentsTest, IntervalSecondsArePositiveAndAtMostADay) {
  using std::chrono::milliseconds;
  struct Case {
    std::string text;
    std::optional<milliseconds> expected;
  } cases[] = {
      {"2", milliseconds(2000)}, {"0.5", milliseconds(500)}, {"86400", milliseconds(86'400'000)},
      {"0", std::nullopt},       {"-1", std::nullopt},       {"0.0001", std::nullopt},
      {"86401", std::nullopt},   {"1e3", std::nullopt},      {"nan", std::nullopt},
      {"", std::nullopt},        {"2s", std::nullopt},       {" 2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSeconds(c.text), c.expected) << "'" << c.text << "'";

  auto parsed = parsePelioctlArguments({"snapshot", "--interval=1.5", "--pretty"});
  ASSERT_TRUE(std::holds_alternative<PelioctlInvocation>(parsed));
  EXPECT_EQ(std::get<PelioctlInvocation>(parsed).interval, milliseconds(1500));
  for (std::vector<std::string> argv : {std::vector<std::string>{"snapshot", "--interval"},
                                        {"snapshot", "--interval", "zero"}, {"version", "--interval", "1"}}) {
    EXPECT_TRUE(std::holds_alternative<PelioctlUsageError>(parsePelioctlArguments(argv))) << argv.back();
  }
}

TEST(PelioctlArgumentsTest, StrictNumbersTakeTheWholeTextInTheRange) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // beyond 64 bits as well
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStrictInt32(c.text), c.expected) << "'" << c.text << "'";
}

TEST(PelioctlArgumentsTest, HelpTextsNameEveryCommandAndTheDefaultSocket) {
  std::string overview = pelioctlHelp("");
  for (const char* command : {"version", "snapshot", "show", "signal", "renice", "daemon", "flush-dns", "help"}) {
    EXPECT_NE(overview.find(command), std::string::npos) << command;
    std::string own = pelioctlHelp(command);
    EXPECT_TRUE(own.starts_with("usage: pelioctl")) << command;
    EXPECT_NE(own.find(command), std::string::npos) << command;
  }
  EXPECT_NE(overview.find("/socket"), std::string::npos) << "the default socket path is shown";
  EXPECT_NE(pelioctlShortUsage("renice").find("renice PRIORITY PID"), std::string::npos);
}

}  // namespace
}  // namespace pelio
