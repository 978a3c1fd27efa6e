// pelioctl's command line: what it asks for, how it is parsed, and its usage texts.
#pragma once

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
  // signal: the signal in the client's (macOS) numbering; renice: the priority.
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

// A signal by name (HUP INT TERM KILL STOP CONT USR1 USR2, with or without SIG, in any letter case)
// in the client's numbering, or a number passed as it is. None for anything else.
std::optional<std::int32_t> parseSignal(std::string_view text);

// The full help: the overview for "", else the command's. Written to standard output by --help.
std::string pelioctlHelp(std::string_view command);
// The short usage shown after a usage error: the command's synopsis, or the overview's.
std::string pelioctlShortUsage(std::string_view command);

}  // namespace pelio
