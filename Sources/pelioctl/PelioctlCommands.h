// pelioctl's command line: what it asks for, how it is parsed, and its usage texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelio {

enum class PelioctlCommand : std::uint8_t {
  help = 0,
  version = 1,
  snapshot = 2,
  show = 3,
  signal = 4,
  renice = 5,
  daemon = 6,
  flushDNS = 7,
  top = 8,
  ownVersion = 9,   // pelioctl --version: pelioctl's own version, no helper
};

// A command line that parsed. Only the members of its command are meaningful.
struct PelioctlInvocation {
  PelioctlCommand command = PelioctlCommand::help;
  // Empty: the helper's default socket.
  std::string socketPath;
  // help: the command whose usage to print; empty for the overview.
  std::string helpTopic;
  // show: the document's file, "-" for standard input.
  std::string file = "-";
  // snapshot: indent the document for reading.
  bool pretty = false;
  // snapshot: take one sample, wait this long, and print the second (whose rates cover the wait).
  std::optional<std::chrono::milliseconds> interval;
  // top: the sort key's name (--sort) and the user whose processes to show (--user); the refresh
  // interval (-d SECONDS) goes in interval.
  std::string sort = "cpu";
  std::string user;
  // signal --list: print the signal names with this machine's numbers, no helper.
  bool listSignals = false;
  // signal: the signal in the wire (helper's) numbering; renice: the priority.
  std::int32_t signal = 0;
  std::int32_t priority = 0;
  std::int32_t pid = 0;
  // daemon
  bool enabled = false;
  std::string label;

  friend bool operator==(const PelioctlInvocation&, const PelioctlInvocation&) = default;
};

// A command line that did not parse: what is wrong, and whose usage to show with it ("" for the
// overview, else a command's name).
struct PelioctlUsageError {
  std::string message;
  std::string command;

  friend bool operator==(const PelioctlUsageError&, const PelioctlUsageError&) = default;
};

using PelioctlParse = std::variant<PelioctlInvocation, PelioctlUsageError>;

// Parses the arguments after the program name. Anything starting with "-" is an option, except "-"
// itself and negative numbers ("-5"); "--" ends the options.
PelioctlParse parsePelioctlArguments(const std::vector<std::string>& arguments);

// A whole decimal number, optionally signed, in the signed 32-bit range; nothing else.
std::optional<std::int32_t> parseStrictInt32(std::string_view text);

// A signal by name (HUP INT KILL TERM STOP CONT USR1 USR2, with or without SIG, in any letter case)
// or by this machine's number for one of those eight, given in the wire numbering that the helper
// and the client library use. None for anything else.
std::optional<std::int32_t> parseSignal(std::string_view text);

// "HUP 1\nINT 2\n...": the eight names with this machine's numbers, one a line.
std::string signalList();

// A time in seconds ("2", "0.5"), more than 0 and at most a day; none for anything else.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);

// What a nonzero reply code to command means, in words: "no such process" for 3 from signal,
// "refused: not a valid label" for 22 from daemon, "the tool did not start" for -1.
std::string describeReplyCode(PelioctlCommand command, std::int32_t code);

// The full help: the overview for "", else the command's. Written to standard output by --help.
std::string pelioctlHelp(std::string_view command);
// The short usage shown after a usage error: the command's synopsis, or the overview's.
std::string pelioctlShortUsage(std::string_view command);

}  // namespace pelio
