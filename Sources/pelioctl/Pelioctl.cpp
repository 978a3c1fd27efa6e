// Runs pelioctl's commands: connects, makes the request and prints its reply.
#include "pelioctl/Pelioctl.h"

#include <thread>

#include "PelioClient/HelperClient.h"
#include "PelioPlatform/client/LocalSignals.h"
#include "PelioPlatform/client/StandardStreams.h"
#include "pelioctl/AuthenticationAgent.h"
#include "pelioctl/PelioctlCommands.h"

#ifndef PELIO_PROJECT_VERSION
#define PELIO_PROJECT_VERSION "unknown"
#endif

namespace pelio {
namespace {

// Prints a control request's reply code alone on stdout (scripts read it) and, when it is not 0,
// its meaning on stderr; the exit status says whether it was 0.
int printCode(PelioctlStreams& streams, const PelioctlInvocation& invocation, const Result<ReplyCode>& code) {
  if (!code) return pelioctlComplain(streams, code.error().message, kPelioctlNoHelper);
  int written = pelioctlWriteOut(streams, std::to_string(*code) + "\n");
  if (written != kPelioctlSuccess) return written;
  if (*code != 0) {
    streams.err(std::to_string(*code) + ": " + describeReplyCode(invocation.command, *code) + "\n");
    // Nothing failed, and nothing was flushed: a script can tell this from a failure.
    if (invocation.command == PelioctlCommand::flushDNS && *code == kNoDnsCache) return kPelioctlNoDnsCache;
    return kPelioctlFailure;
  }
  if (invocation.command == PelioctlCommand::renice && invocation.priority > platform::highestNiceValue()) {
    const std::string highest = std::to_string(platform::highestNiceValue());
    streams.err("note: this system caps the nice value at " + highest + "; the process runs at " + highest + "\n");
  }
  return kPelioctlSuccess;
}

int printSnapshot(PelioctlStreams& streams, HelperClient& client, const PelioctlInvocation& invocation) {
  std::string document;
  int status = pelioctlTakeSnapshot(streams, client, invocation, document);
  if (status != kPelioctlSuccess) return status;
  if (!document.ends_with('\n')) document += '\n';
  return pelioctlWriteOut(streams, document);
}

int runWithHelper(PelioctlStreams& streams, const PelioctlInvocation& invocation,
                  platform::AuthenticationAgentStarter* agents) {
  // One request (two with --interval) and out: a reader thread would cost more than the rest.
  std::unique_ptr<HelperClient> connected = pelioctlConnect(streams, invocation, /*readOnCallingThread=*/true);
  if (!connected) return kPelioctlNoHelper;
  HelperClient& client = *connected;
  // Up before the request goes, so that the helper's question to polkit finds it; stopped and
  // reaped once the reply is in.
  auto agent = startAgentFor(invocation.command, agents);

  switch (invocation.command) {
    case PelioctlCommand::version: {
      auto version = client.version();
      if (!version) return pelioctlComplain(streams, version.error().message, kPelioctlNoHelper);
      return pelioctlWriteOut(streams, *version + "\n");
    }
    case PelioctlCommand::snapshot:
      return printSnapshot(streams, client, invocation);
    case PelioctlCommand::signal: {
      // The parser gives only the wire numbers of the named signals.
      const auto signal = wireSignalOf(invocation.signal);
      if (!signal) return pelioctlComplain(streams, "no such signal: " + std::to_string(invocation.signal), kPelioctlUsage);
      return printCode(streams, invocation, client.sendSignal(*signal, invocation.pid));
    }
    case PelioctlCommand::renice:
      return printCode(streams, invocation, client.setPriority(invocation.priority, invocation.pid));
    case PelioctlCommand::daemon:
      return printCode(streams, invocation, client.setLaunchDaemon(invocation.label, invocation.enabled));
    case PelioctlCommand::flushDNS:
      return printCode(streams, invocation, client.flushDNS());
    case PelioctlCommand::help:
    case PelioctlCommand::show:
    case PelioctlCommand::top:
    case PelioctlCommand::ownVersion:
      break;
  }
  return pelioctlComplain(streams, "internal error: command needs no helper", kPelioctlFailure);
}

}  // namespace

PelioctlStreams pelioctlStandardStreams() {
  using platform::StandardStream;
  return PelioctlStreams{
      [](std::string_view bytes) { return platform::writeStandardStream(StandardStream::output, bytes); },
      [](std::string_view bytes) { return platform::writeStandardStream(StandardStream::error, bytes); },
      [] { return platform::readStandardInput(); }};
}

int pelioctlComplain(PelioctlStreams& streams, const std::string& message, int status) {
  streams.err("pelioctl: " + message + "\n");
  return status;
}

int pelioctlWriteOut(PelioctlStreams& streams, std::string_view bytes) {
  if (!streams.out(bytes)) return pelioctlComplain(streams, "cannot write to standard output", kPelioctlFailure);
  return kPelioctlSuccess;
}

std::unique_ptr<HelperClient> pelioctlConnect(PelioctlStreams& streams, const PelioctlInvocation& invocation,
                                              bool readOnCallingThread) {
  ConnectOptions options;
  options.socketPath = invocation.socketPath;
  options.readOnCallingThread = readOnCallingThread;
  auto connected = HelperClient::connect(options);
  if (!connected) {
    pelioctlComplain(streams, connected.error().message, kPelioctlNoHelper);
    return nullptr;
  }
  return std::move(*connected);
}

int pelioctlTakeSnapshot(PelioctlStreams& streams, HelperClient& client, const PelioctlInvocation& invocation,
                         std::string& document) {
  for (int taken = 0; taken < (invocation.interval ? 2 : 1); ++taken) {
    if (taken > 0) std::this_thread::sleep_for(*invocation.interval);
    auto snapshot = client.sampleProcesses();
    if (!snapshot) return pelioctlComplain(streams, snapshot.error().message, kPelioctlNoHelper);
    if (!snapshot->has_value()) {
      return pelioctlComplain(streams, "snapshot: the helper could not write the snapshot (no buffer)", kPelioctlFailure);
    }
    document = std::move(**snapshot);
  }
  return kPelioctlSuccess;
}

bool isViewCommand(const PelioctlInvocation& invocation) {
  return invocation.command == PelioctlCommand::show || invocation.command == PelioctlCommand::top ||
         (invocation.command == PelioctlCommand::snapshot && invocation.pretty);
}

int runPelioctl(const std::vector<std::string>& arguments, PelioctlStreams streams, const PelioctlViewRunner& views,
                platform::AuthenticationAgentStarter* agents) {
  PelioctlParse parsed = parsePelioctlArguments(arguments);
  if (auto* error = std::get_if<PelioctlUsageError>(&parsed)) {
    streams.err("pelioctl: " + error->message + "\n" + pelioctlShortUsage(error->command));
    return kPelioctlUsage;
  }
  const auto& invocation = std::get<PelioctlInvocation>(parsed);
  if (invocation.command == PelioctlCommand::help) return pelioctlWriteOut(streams, pelioctlHelp(invocation.helpTopic));
  if (invocation.command == PelioctlCommand::ownVersion) {
    return pelioctlWriteOut(streams, std::string("pelioctl ") + PELIO_PROJECT_VERSION + "\n");
  }
  if (invocation.command == PelioctlCommand::signal && invocation.listSignals) {
    return pelioctlWriteOut(streams, signalList());
  }
  if (isViewCommand(invocation)) return views(invocation, streams);
  return runWithHelper(streams, invocation, agents);
}

}  // namespace pelio
