// Fuzzes pelioctl's command line, which belongs to whoever runs the set-group-ID program: the
// argument parser, its number, time and signal readers, and the whole run against a stand-in helper.
//
// Input layout: byte 0 is the reply code the stand-in helper gives (as a signed byte), byte 1 how
// it answers (low two bits: 0 replies as asked, 1 closes without a reply, 2 replies to another id,
// 3 with another reply type); the rest is the arguments, split at NUL bytes, as argv would have
// them. Each argument also goes to the number, time and signal readers alone.
//
// The run is given "--socket PATH" of the stand-in first, and goes ahead only while the arguments
// leave it there, without --interval (a real wait) and for no view command (their own target).
//
// Checked besides crashes: the readers agree with the obvious reading of their text; a time that
// reads back prints back to itself; a command line that does not parse exits 2 with a message;
// the request the helper gets is the one the command line says, and it gets one; the exit status
// follows the reply (0 for code 0, 4 for flush-dns without a cache, 1 for another code, 3 when no
// reply comes); only a snapshot or version is sent again on a new connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "Fakes/FakeHelperServer.h"
#include "FuzzCheck.h"
#include "PelioShared/Requests.h"
#include "PelioShared/WireProtocol.h"
#include "PelioShared/WireSignal.h"
#include "pelioctl/Pelioctl.h"
#include "pelioctl/PelioctlCommands.h"

namespace {

using pelio::Frame;
using pelio::FrameType;
using pelio::PelioctlCommand;
using pelio::PelioctlInvocation;
using pelio::fuzz::check;

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal in the 32-bit range, read by the C++ library in one go.
std::optional<std::int32_t> expectedInt32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!isDigits(digits)) return std::nullopt;
  std::string plain(text[0] == '+' ? text.substr(1) : text);
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
  return value;
}

void checkReaders(const std::string& argument) {
  check(pelio::parseStrictInt32(argument) == expectedInt32(argument), "parseStrictInt32 reads what from_chars reads");

  if (auto seconds = pelio::parseSeconds(argument)) {
    const auto ms = seconds->count();
    check(ms >= 1 && ms <= 86'400'000, "a time is above 0 and at most a day");
    std::string fraction = std::to_string(ms % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    check(pelio::parseSeconds(std::to_string(ms / 1000) + "." + fraction) == seconds, "a time prints back to itself");
    check(argument.find_first_not_of("0123456789.") == std::string::npos, "a time is digits and a dot");
  }

  if (auto signal = pelio::parseSignal(argument)) {
    auto wire = pelio::wireSignalOf(*signal);
    check(wire.has_value(), "a signal read is one of the wire signals");
    check(pelio::parseSignal(std::string(pelio::nameOf(*wire))) == signal, "a signal's name reads back to it");
    check(pelio::parseSignal("SIG" + std::string(pelio::nameOf(*wire))) == signal, "SIG and the name read the same");
  }
}

// What the stand-in helper does with one connection: admits the client, reads its one request and
// answers it as the input says.
struct HelperTurn {
  std::optional<Frame> request;
  bool admitted = false;
  bool extraFrame = false;
};

void serveOne(pelio::testing::FakeHelperServer& server, std::uint8_t answer, pelio::ReplyCode code, HelperTurn& turn) {
  auto peer = server.accept();
  if (!peer->valid()) return;
  turn.admitted = peer->admit();
  if (!turn.admitted) return;
  turn.request = peer->readFrame();
  if (!turn.request) return;
  const auto* info = pelio::findRequest(turn.request->type);
  if (info == nullptr) return;
  std::uint64_t id = turn.request->requestId + (answer == 2 ? 1 : 0);
  FrameType type = info->reply;
  if (answer == 3) type = type == FrameType::codeReply ? FrameType::versionReply : FrameType::codeReply;
  Frame reply;
  switch (type) {
    case FrameType::codeReply: reply = pelio::makeCodeReply(id, code); break;
    case FrameType::versionReply: reply = pelio::makeVersionReply(id, "fuzz-1"); break;
    default: reply = pelio::makeSnapshotReply(id, std::string("[]")); break;
  }
  // Closing without a reply ends the client's wait.
  if (answer == 1) return;
  peer->send(reply);
  // The client closes once it has its reply (or gives up on it); nothing more may come from it.
  turn.extraFrame = peer->readFrame().has_value();
}

pelio::testing::FakeHelperServer& server() {
  static pelio::testing::FakeHelperServer instance;
  return instance;
}

bool needsHelper(const PelioctlInvocation& invocation) {
  switch (invocation.command) {
    case PelioctlCommand::version:
    case PelioctlCommand::renice:
    case PelioctlCommand::daemon:
    case PelioctlCommand::flushDNS: return true;
    case PelioctlCommand::snapshot: return !invocation.pretty;
    case PelioctlCommand::signal: return !invocation.listSignals;
    case PelioctlCommand::help:
    case PelioctlCommand::show:
    case PelioctlCommand::top:
    case PelioctlCommand::ownVersion: return false;
  }
  return false;
}

// The request frame the invocation must send.
Frame expectedRequest(const PelioctlInvocation& invocation, std::uint64_t id) {
  switch (invocation.command) {
    case PelioctlCommand::version: return pelio::makeVersion(id);
    case PelioctlCommand::snapshot: return pelio::makeSampleProcesses(id);
    case PelioctlCommand::signal: return pelio::makeSendSignal(id, invocation.signal, invocation.pid);
    case PelioctlCommand::renice: return pelio::makeSetPriority(id, invocation.priority, invocation.pid);
    case PelioctlCommand::daemon: return pelio::makeSetLaunchDaemon(id, invocation.label, invocation.enabled);
    case PelioctlCommand::flushDNS: return pelio::makeFlushDNS(id);
    default: break;
  }
  return Frame{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto code = static_cast<pelio::ReplyCode>(static_cast<std::int8_t>(data[0]));
  const std::uint8_t answer = data[1] & 0x03;
  std::vector<std::string> arguments;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (arguments.size() > 64) return 0;
  for (const auto& argument : arguments) checkReaders(argument);

  auto parsed = pelio::parsePelioctlArguments(arguments);
  if (const auto* error = std::get_if<pelio::PelioctlUsageError>(&parsed)) {
    check(!error->message.empty(), "a usage error says what is wrong");
  } else {
    const auto& invocation = std::get<PelioctlInvocation>(parsed);
    if (invocation.command == PelioctlCommand::signal && !invocation.listSignals) {
      check(pelio::wireSignalOf(invocation.signal).has_value(), "signal parses only to a wire signal");
    }
  }

  auto& helper = server();
  check(!helper.path().empty(), "the stand-in helper's socket");
  std::vector<std::string> withSocket{"--socket", helper.path()};
  withSocket.insert(withSocket.end(), arguments.begin(), arguments.end());
  auto reparsed = pelio::parsePelioctlArguments(withSocket);
  const auto* invocation = std::get_if<PelioctlInvocation>(&reparsed);
  if (invocation != nullptr && (invocation->socketPath != helper.path() || invocation->interval)) return 0;
  const bool talks = invocation != nullptr && needsHelper(*invocation);
  if (invocation != nullptr && !talks && invocation->command != PelioctlCommand::help &&
      invocation->command != PelioctlCommand::ownVersion && invocation->command != PelioctlCommand::signal) {
    return 0;  // a view command
  }

  std::string out, err;
  pelio::PelioctlStreams streams{[&](std::string_view bytes) { return out.append(bytes), true; },
                                 [&](std::string_view bytes) { return err.append(bytes), true; },
                                 []() -> pelio::Result<std::string> { return std::string(); }};
  pelio::PelioctlViewRunner views = [](const PelioctlInvocation&, pelio::PelioctlStreams&) {
    check(false, "no view command reaches the runner here");
    return 0;
  };
  HelperTurn turn;
  std::thread served;
  std::atomic<bool> done{false};
  std::atomic<int> reconnections{0};
  if (talks) {
    served = std::thread([&] {
      serveOne(helper, answer, code, turn);
      // A snapshot or version whose connection closed before its reply is sent once more on a new
      // one: refused at once, as a helper that went away.
      while (!done) {
        if (helper.accept(std::chrono::milliseconds(5))->valid()) ++reconnections;
      }
    });
  }
  const int status = pelio::runPelioctl(withSocket, streams, views);
  done = true;
  if (served.joinable()) served.join();

  if (invocation == nullptr) {
    check(status == pelio::kPelioctlUsage && !err.empty(), "a command line that does not parse exits 2 with a message");
    return 0;
  }
  check(status >= pelio::kPelioctlSuccess && status <= pelio::kPelioctlNoDnsCache, "an exit status of pelioctl's");
  // The client trusts only a helper run by root, as the stand-in is when the fuzzer runs as root.
  if (!talks || ::getuid() != 0) return 0;
  if (invocation->command == PelioctlCommand::signal && !pelio::wireSignalOf(invocation->signal)) return 0;
  check(turn.admitted, "the client answers the challenge");
  check(turn.request.has_value(), "the client sends its request");
  check(*turn.request == expectedRequest(*invocation, turn.request->requestId), "the request is the command line's");
  check(!turn.extraFrame, "one request for one command");
  const pelio::RequestInfo& info = *pelio::findRequest(turn.request->type);
  if (answer == 0) {
    int expected = 0;
    if (info.reply == FrameType::codeReply && code != 0) {
      expected = invocation->command == PelioctlCommand::flushDNS && code == pelio::kNoDnsCache
                     ? pelio::kPelioctlNoDnsCache
                     : pelio::kPelioctlFailure;
    }
    check(status == expected, "the exit status follows the reply");
  } else {
    check(status == pelio::kPelioctlNoHelper, "without its reply pelioctl exits 3");
  }
  // A control request may have been carried out when its connection closes: it is never sent again.
  if (info.control || answer != 1) check(reconnections == 0, "only a snapshot or version is sent again");
  return 0;
}
