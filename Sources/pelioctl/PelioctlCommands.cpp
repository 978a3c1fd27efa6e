// Parses pelioctl's command line and holds its help texts.
#include "pelioctl/PelioctlCommands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <limits>

#include "PelioPlatform/client/LocalSignals.h"
#include "PelioShared/Requests.h"
#include "PelioShared/WireSignal.h"
#include "PelioShared/WireProtocol.h"

namespace pelio {
namespace {

struct CommandInfo {
  std::string_view name;
  PelioctlCommand command;
  std::string_view synopsis;
  std::string_view summary;
  std::string_view description;
};

// pelioctl's side of a request: the command that makes it and that command's help.
struct RequestCommand {
  PelioctlCommand command;
  std::string_view description;
};

// One overload per request of the table: a request added there without its command here finds no
// overload, and kRequestCommands below does not compile.
constexpr RequestCommand pelioctlSide(SampleProcessesRequest) {
  return {PelioctlCommand::snapshot,
          "Writes a JSON snapshot of every process to standard output, as the helper sent it,\n"
          "and a newline. With --pretty, indents it for reading; every number keeps the text it\n"
          "was sent as. With --interval, takes a snapshot, waits SECONDS (0.5 or 2, say) and\n"
          "writes a second one, whose rates cover the wait: a helper's first snapshot has no\n"
          "earlier one to measure rates against. Exits 1 when the helper could not write it."};
}
constexpr RequestCommand pelioctlSide(SignalRequest) {
  return {PelioctlCommand::signal,
          "Sends SIGNAL to process PID. SIGNAL is one of HUP INT KILL TERM STOP CONT USR1 USR2\n"
          "(with or without SIG, any letter case) or its number on this machine, as kill(1)\n"
          "takes it; 'pelioctl signal --list' prints the eight with their numbers. Prints the\n"
          "reply code, and its meaning on standard error when it is not 0."};
}
constexpr RequestCommand pelioctlSide(PriorityRequest) {
  return {PelioctlCommand::renice,
          "Sets the scheduling priority (-20 to 20) of process PID. Prints the reply code, and\n"
          "its meaning on standard error when it is not 0."};
}
constexpr RequestCommand pelioctlSide(LaunchDaemonRequest) {
  return {PelioctlCommand::daemon,
          "Enables or disables the system daemon LABEL. Prints the reply code (the tool's exit\n"
          "status), and its meaning on standard error when it is not 0."};
}
constexpr RequestCommand pelioctlSide(FlushDNSRequest) {
  return {PelioctlCommand::flushDNS,
          "Flushes the system's DNS caches: nscd's hosts cache, then systemd-resolved's. Prints the\n"
          "reply code (resolvectl's exit status, or nscd's where only nscd is installed), and its\n"
          "meaning on standard error when it is not 0. On a machine with neither (as a stock\n"
          "Debian is), there is no cache to flush: the reply is -3 and the exit status 4."};
}
constexpr RequestCommand pelioctlSide(VersionRequest) { return {PelioctlCommand::version, "Prints the helper's version."}; }

// Each request's command, in the order of the request table: the word, synopsis and summary are
// the table's, the rest pelioctlSide's.
template <std::size_t... I>
constexpr std::array<CommandInfo, sizeof...(I)> requestCommands(std::index_sequence<I...>) {
  return {CommandInfo{kRequests[I].command, pelioctlSide(std::variant_alternative_t<I, Request>{}).command,
                      kRequests[I].synopsis, kRequests[I].summary,
                      pelioctlSide(std::variant_alternative_t<I, Request>{}).description}...};
}
constexpr auto kRequestCommands = requestCommands(std::make_index_sequence<std::variant_size_v<Request>>{});

// The command of request type R.
template <typename R>
constexpr CommandInfo requestCommand() {
  return kRequestCommands[detail::indexIn<R>(std::make_index_sequence<std::variant_size_v<Request>>{})];
}

// In the overview's order: the request commands among those that ask the helper nothing.
constexpr std::array kCommands = {
    requestCommand<VersionRequest>(),
    requestCommand<SampleProcessesRequest>(),
    CommandInfo{"show", PelioctlCommand::show, "show [FILE|-]", "print a snapshot document as a table",
                "Reads a snapshot document from FILE (standard input when FILE is - or left out)\n"
                "and prints it as a table. Exits 1 naming the first bad member when the document\n"
                "does not read."},
    CommandInfo{"top", PelioctlCommand::top, "top [-d SECONDS] [--sort KEY] [--user NAME]",
                "show a live table of processes",
                "Shows a live table of processes, refreshed every SECONDS (default 1) and sorted by KEY\n"
                "(cpu, memory, time, pid, name, disk, wakeups or power; default cpu), of user NAME\n"
                "only when given. Keys as in other process viewers: arrows, j, PgUp/PgDn, Home/End\n"
                "move the selection; k or F9 sends a signal (TERM preselected); F7/F8 lower/raise\n"
                "the nice value, r sets it; / searches, \\ filters by name, u by user; t or F5 shows\n"
                "the tree; P M T N sort by CPU, memory, time, PID, I reverses; ? or F1 lists them\n"
                "all; q quits. Colours unless NO_COLOR is set. Without a terminal, prints one table\n"
                "from two snapshots a second apart and exits. Exits 3 when the helper goes away."},
    requestCommand<SignalRequest>(),
    requestCommand<PriorityRequest>(),
    requestCommand<LaunchDaemonRequest>(),
    requestCommand<FlushDNSRequest>(),
    CommandInfo{"help", PelioctlCommand::help, "help [COMMAND]", "print this overview, or a command's help", "Prints the overview, or COMMAND's help."},
};

// How often the overview lists each request's command: once, or a request has no command there
// (or two).
constexpr bool listsEachRequestOnce() {
  for (const CommandInfo& request : kRequestCommands) {
    std::size_t listed = 0;
    for (const CommandInfo& info : kCommands) {
      if (info.name == request.name) {
        if (info.command != request.command) return false;
        ++listed;
      }
    }
    if (listed != 1) return false;
  }
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name || kCommands[i].command == kCommands[j].command) return false;
    }
  }
  return true;
}
static_assert(listsEachRequestOnce(), "kCommands lists every request's command once, and no word or command twice");

const CommandInfo* findCommand(std::string_view name) {
  for (const CommandInfo& info : kCommands) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

struct SignalName {
  std::string_view name;
  std::int32_t wire;
};

// The wire numbers: the helper checks these and maps them to the local ones.
constexpr std::array<SignalName, kWireSignals.size()> kSignals = [] {
  std::array<SignalName, kWireSignals.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = {nameOf(kWireSignals[i]), wireNumber(kWireSignals[i])};
  return names;
}();

// "HUP 1, INT 2, ...": the names with this machine's numbers.
std::string signalsInline() {
  std::string text;
  for (const SignalName& entry : kSignals) {
    if (!text.empty()) text += ", ";
    text += std::string(entry.name);
    if (auto local = platform::localSignalNumber(entry.name)) text += " " + std::to_string(*local);
  }
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

PelioctlUsageError usageError(std::string message, std::string_view command) {
  return PelioctlUsageError{std::move(message), std::string(command)};
}

// The number in argument, or a usage error naming what it was meant to be.
std::variant<std::int32_t, PelioctlUsageError> number(std::string_view what, const std::string& argument,
                                                      std::string_view command) {
  if (auto value = parseStrictInt32(argument)) return *value;
  return usageError(std::string(what) + " must be a whole number in the 32-bit range, not '" + argument + "'",
                    command);
}

std::string overview() {
  std::string text =
      "usage: pelioctl [--socket PATH] COMMAND [ARGUMENTS]\n"
      "\n"
      "Talks to the privileged helper.\n"
      "\n"
      "Commands:\n";
  for (const CommandInfo& info : kCommands) {
    std::string synopsis(info.synopsis);
    synopsis.resize(std::max<std::size_t>(synopsis.size() + 2, 31), ' ');
    text += "  " + synopsis + std::string(info.summary) + "\n";
  }
  text +=
      "\n"
      "Options:\n"
      "  --socket PATH, --socket=PATH   the helper's socket (default " +
      defaultSocketPath() +
      ")\n"
      "  -h, --help                     print help and exit\n"
      "  --version                      print pelioctl's version and exit\n"
      "\n"
      "Exit status: 0 success; 1 a nonzero reply code or another failure; 2 a usage error;\n"
      "3 the helper cannot be reached or closed the connection without replying;\n"
      "4 flush-dns found no DNS cache to flush.\n"
      "Run 'pelioctl help COMMAND' for a command's details.\n";
  return text;
}

}  // namespace

std::optional<std::int32_t> parseStrictInt32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Parse the magnitude wide, so that -2147483648 fits and 2147483648 does not.
  std::int64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> parseSignal(std::string_view text) {
  if (auto value = parseStrictInt32(text)) {
    for (const SignalName& entry : kSignals) {
      if (platform::localSignalNumber(entry.name) == *value) return entry.wire;
    }
    return std::nullopt;
  }
  std::string_view name = text;
  if (name.size() > 3 && equalsIgnoringCase(name.substr(0, 3), "SIG")) name.remove_prefix(3);
  for (const SignalName& entry : kSignals) {
    if (equalsIgnoringCase(name, entry.name)) return entry.wire;
  }
  return std::nullopt;
}

std::string signalList() {
  std::string text;
  for (const SignalName& entry : kSignals) {
    auto local = platform::localSignalNumber(entry.name);
    text += std::string(entry.name) + " " + (local ? std::to_string(*local) : "-") + "\n";
  }
  return text;
}

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  // Whole seconds, then optional decimals, read as digits (no floating point, so nothing of the C
  // library's number parsing and rounding modes comes along).
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty()) || whole.size() > 5) return std::nullopt;
  for (char c : whole) {
    if (!isDigit(c)) return std::nullopt;
  }
  for (char c : fraction) {
    if (!isDigit(c)) return std::nullopt;
  }
  long long milliseconds = 0;
  for (char c : whole) milliseconds = milliseconds * 10 + (c - '0');
  milliseconds *= 1000;
  long long scale = 100;
  for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10) milliseconds += (fraction[i] - '0') * scale;
  // The fourth decimal rounds the milliseconds.
  if (fraction.size() > 3 && fraction[3] >= '5') ++milliseconds;
  if (milliseconds <= 0 || milliseconds > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

std::string describeReplyCode(PelioctlCommand command, std::int32_t code) {
  const bool tool = command == PelioctlCommand::daemon || command == PelioctlCommand::flushDNS;
  if (tool) {
    if (code == kToolRequestNotAuthorized) {
      return std::string("not authorized: nothing ran (polkit did not grant ") +
             std::string(command == PelioctlCommand::daemon ? requestInfo<LaunchDaemonRequest>().action
                                                            : requestInfo<FlushDNSRequest>().action) +
             "; run it as root, or have an administrator allow it)";
    }
    if (code == -1) return "the tool did not start";
    if (command == PelioctlCommand::flushDNS && code == kNoDnsCache) {
      return "no DNS cache to flush: neither nscd nor systemd-resolved is installed, so nothing ran";
    }
    if (command == PelioctlCommand::daemon && code == 22) return "refused: not a valid label";
    return "the tool exited with status " + std::to_string(code);
  }
  switch (code) {
    case 1:
      return std::string("not permitted (polkit did not grant ") +
             std::string(command == PelioctlCommand::renice ? requestInfo<PriorityRequest>().action
                                                            : requestInfo<SignalRequest>().action) +
             "; run it as root, or have an administrator allow it)";
    case 3:
      return "no such process";
    case 22:
      if (command == PelioctlCommand::renice) return "refused: the priority is not from -20 to 20, or the PID is below 2";
      break;
    default:
      break;
  }
  // Any other errno value, in the words of this machine's C library.
  std::string text = code > 0 ? std::strerror(code) : "unknown error " + std::to_string(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string pelioctlHelp(std::string_view command) {
  const CommandInfo* info = findCommand(command);
  if (command.empty() || info == nullptr || info->command == PelioctlCommand::help) return overview();
  return "usage: pelioctl [--socket PATH] " + std::string(info->synopsis) + "\n\n" + std::string(info->description) +
         "\n";
}

std::string pelioctlShortUsage(std::string_view command) {
  const CommandInfo* info = findCommand(command);
  if (command.empty() || info == nullptr) {
    return "usage: pelioctl [--socket PATH] COMMAND [ARGUMENTS]\nRun 'pelioctl --help' for the commands.\n";
  }
  return "usage: pelioctl [--socket PATH] " + std::string(info->synopsis) + "\n";
}

PelioctlParse parsePelioctlArguments(const std::vector<std::string>& arguments) {
  PelioctlInvocation invocation;
  const CommandInfo* command = nullptr;
  std::vector<std::string> positional;
  bool wantsHelp = false;
  bool wantsVersion = false;
  bool topOption = false;

  // A word that is not an option: the command first, then its arguments.
  auto operand = [&](const std::string& word) -> std::optional<PelioctlUsageError> {
    if (command != nullptr) {
      positional.push_back(word);
      return std::nullopt;
    }
    command = findCommand(word);
    if (command == nullptr) return usageError("unknown command '" + word + "'", "");
    invocation.command = command->command;
    return std::nullopt;
  };
  // A number of seconds for the option spelled given.
  auto seconds = [&](const std::string& given, std::string_view name) -> std::optional<PelioctlUsageError> {
    invocation.interval = parseSeconds(given);
    if (invocation.interval) return std::nullopt;
    return usageError(std::string(name) + " needs a number of seconds above 0 and at most 86400, not '" + given + "'",
                      command ? command->name : std::string_view());
  };

  // getopt_long's state is global: one parse at a time.
  static std::mutex parsing;
  std::lock_guard lock(parsing);
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.emplace_back("pelioctl");
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  // Long options without a short one take values past any character, so that a long option given
  // an argument it does not take is told apart from a short option.
  enum : int { kHelp = 256, kVersion, kList, kInterval, kSort, kUser, kPretty, kSocket };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, kHelp},           {"version", no_argument, nullptr, kVersion},
      {"list", no_argument, nullptr, kList},           {"interval", required_argument, nullptr, kInterval},
      {"delay", required_argument, nullptr, 'd'},      {"sort", required_argument, nullptr, kSort},
      {"user", required_argument, nullptr, kUser},     {"pretty", no_argument, nullptr, kPretty},
      {"socket", required_argument, nullptr, kSocket}, {nullptr, 0, nullptr, 0},
  };
  // "-": every word comes back in order, operands as 1, so options may stand before or after the
  // command; ":": a missing value is told apart from an unknown option. 0 starts the scan afresh.
  opterr = 0;
  optind = 0;
  for (;;) {
    // getopt would read a negative number ("-5", a priority or a PID) as options; between words it
    // is taken here as an operand.
    if (optind > 0 && optind < argc && argv[optind][0] == '-' && isDigit(argv[optind][1])) {
      if (auto error = operand(argv[optind++])) return *error;
      continue;
    }
    const int option = getopt_long(argc, argv.data(), "-:hd:", kOptions, nullptr);
    if (option == -1) break;
    const std::string_view where = command ? command->name : std::string_view();
    const std::string value = optarg != nullptr ? optarg : "";
    switch (option) {
      case 1:
        if (auto error = operand(value)) return *error;
        break;
      case 'h':
      case kHelp:
        wantsHelp = true;
        break;
      case kVersion:
        wantsVersion = true;
        break;
      case kList:
        invocation.listSignals = true;
        break;
      case kInterval:
        if (auto error = seconds(value, "--interval")) return *error;
        break;
      case 'd':
        topOption = true;
        if (auto error = seconds(value, "-d")) return *error;
        break;
      case kSort: {
        topOption = true;
        constexpr std::array<std::string_view, 8> kSortNames = {"cpu", "memory", "time", "pid",
                                                                "name", "disk", "wakeups", "power"};
        if (std::find(kSortNames.begin(), kSortNames.end(), value) == kSortNames.end()) {
          return usageError("--sort takes cpu, memory, time, pid, name, disk, wakeups or power, not '" + value + "'",
                            where);
        }
        invocation.sort = value;
        break;
      }
      case kUser:
        topOption = true;
        if (value.empty()) return usageError("--user needs a user name", where);
        invocation.user = value;
        break;
      case kPretty:
        invocation.pretty = true;
        break;
      case kSocket:
        if (value.empty()) return usageError("--socket needs a path", where);
        invocation.socketPath = value;
        break;
      case ':': {
        // The option as given, which getopt has stepped past.
        const std::string given = optopt > 0 && optopt < 256 ? "-" + std::string(1, static_cast<char>(optopt))
                                                             : std::string(argv[optind - 1]);
        const std::string name = given.substr(0, given.find('='));
        if (name == "--socket") return usageError("--socket needs a path", where);
        if (name == "-d" || name == "--delay" || name == "--interval") {
          return usageError(name + " needs a number of seconds", where);
        }
        return usageError(name + " needs a value", where);
      }
      default: {
        // An unknown short option is one letter of its word; a long one (or a long one given a value
        // it does not take) is the word getopt has stepped past.
        const bool shortOption = optopt > 0 && optopt < 256;
        const std::string given = shortOption ? "-" + std::string(1, static_cast<char>(optopt))
                                              : std::string(argv[optind - 1]);
        return usageError("unknown option '" + given + "'", where);
      }
    }
  }
  // What follows "--" is operands, whatever it looks like.
  for (int i = optind; i < argc; ++i) {
    if (auto error = operand(argv[i])) return *error;
  }

  if (wantsHelp) {
    invocation.command = PelioctlCommand::help;
    invocation.helpTopic = command && command->command != PelioctlCommand::help ? std::string(command->name) : "";
    return invocation;
  }
  if (wantsVersion && command == nullptr) {
    invocation.command = PelioctlCommand::ownVersion;
    return invocation;
  }
  if (command == nullptr) return usageError("no command given", "");
  if (wantsVersion) return usageError("--version takes no command", command->name);
  if (invocation.pretty && command->command != PelioctlCommand::snapshot) {
    return usageError("--pretty is only for snapshot", command->name);
  }
  if (topOption && command->command != PelioctlCommand::top) {
    return usageError("-d, --sort and --user are only for top", command->name);
  }
  if (invocation.interval && !topOption && command->command != PelioctlCommand::snapshot) {
    return usageError("--interval is only for snapshot", command->name);
  }
  if (invocation.listSignals && command->command != PelioctlCommand::signal) {
    return usageError("--list is only for signal", command->name);
  }

  const std::string_view name = command->name;
  auto expectCount = [&](std::size_t least, std::size_t most) -> std::optional<PelioctlUsageError> {
    if (positional.size() < least) return usageError(std::string(name) + ": missing arguments", name);
    if (positional.size() > most) {
      return usageError(std::string(name) + ": unexpected argument '" + positional[most] + "'", name);
    }
    return std::nullopt;
  };

  switch (command->command) {
    case PelioctlCommand::help:
      if (auto error = expectCount(0, 1)) return *error;
      if (!positional.empty()) {
        const CommandInfo* topic = findCommand(positional[0]);
        if (topic == nullptr) return usageError("help: unknown command '" + positional[0] + "'", "help");
        if (topic->command != PelioctlCommand::help) invocation.helpTopic = positional[0];
      }
      return invocation;
    case PelioctlCommand::version:
    case PelioctlCommand::snapshot:
    case PelioctlCommand::flushDNS:
    case PelioctlCommand::top:
    case PelioctlCommand::ownVersion:
      if (auto error = expectCount(0, 0)) return *error;
      return invocation;
    case PelioctlCommand::show:
      if (auto error = expectCount(0, 1)) return *error;
      if (!positional.empty()) invocation.file = positional[0];
      if (invocation.file.empty()) return usageError("show: the file name is empty", name);
      return invocation;
    case PelioctlCommand::signal: {
      if (invocation.listSignals) {
        if (auto error = expectCount(0, 0)) return *error;
        return invocation;
      }
      if (auto error = expectCount(2, 2)) return *error;
      auto signal = parseSignal(positional[0]);
      if (!signal) {
        return usageError("signal: unknown signal '" + positional[0] +
                              "'; expected one of HUP INT KILL TERM STOP CONT USR1 USR2, with or without SIG, or "
                              "its number here (" +
                              signalsInline() + ")",
                          name);
      }
      invocation.signal = *signal;
      auto pid = number("PID", positional[1], name);
      if (auto* error = std::get_if<PelioctlUsageError>(&pid)) return *error;
      invocation.pid = std::get<std::int32_t>(pid);
      return invocation;
    }
    case PelioctlCommand::renice: {
      if (auto error = expectCount(2, 2)) return *error;
      auto priority = number("PRIORITY", positional[0], name);
      if (auto* error = std::get_if<PelioctlUsageError>(&priority)) return *error;
      invocation.priority = std::get<std::int32_t>(priority);
      auto pid = number("PID", positional[1], name);
      if (auto* error = std::get_if<PelioctlUsageError>(&pid)) return *error;
      invocation.pid = std::get<std::int32_t>(pid);
      return invocation;
    }
    case PelioctlCommand::daemon:
      if (auto error = expectCount(2, 2)) return *error;
      if (positional[0] == "enable") {
        invocation.enabled = true;
      } else if (positional[0] != "disable") {
        return usageError("daemon: expected enable or disable, not '" + positional[0] + "'", name);
      }
      invocation.label = positional[1];
      return invocation;
  }
  return usageError("unknown command", "");
}

}  // namespace pelio
