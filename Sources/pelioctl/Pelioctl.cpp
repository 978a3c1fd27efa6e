// Runs pelioctl's commands: connects, makes the request and prints its reply.
#include "pelioctl/Pelioctl.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "PelioClient/HelperClient.h"
#include "pelioctl/PelioctlCommands.h"
#include "pelioctl/PrettyJson.h"
#include "pelioctl/TableFormatter.h"
#include "pelioctl/TopCommand.h"
#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

int complain(PelioctlStreams& streams, const std::string& message, int status) {
  streams.err << "pelioctl: " << message << "\n";
  return status;
}

int writeOut(PelioctlStreams& streams, std::string_view bytes) {
  streams.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  streams.out.flush();
  if (!streams.out) return complain(streams, "cannot write to standard output", kPelioctlFailure);
  return kPelioctlSuccess;
}

// Reads the whole document; an error names the file and the reason.
Result<std::string> readDocument(PelioctlStreams& streams, const std::string& file) {
  if (file == "-") {
    std::string text((std::istreambuf_iterator<char>(streams.in)), std::istreambuf_iterator<char>());
    if (streams.in.bad()) return Error{EIO, "cannot read standard input"};
    return text;
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return Error{errno, "cannot open " + file + ": " + std::strerror(errno)};
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) return Error{errno, "cannot read " + file + ": " + std::strerror(errno)};
  return text.str();
}

int show(PelioctlStreams& streams, const PelioctlInvocation& invocation) {
  Result<std::string> document = readDocument(streams, invocation.file);
  if (!document) return complain(streams, "show: " + document.error().message, kPelioctlFailure);
  auto rows = JSONDecoder().decodeSnapshot(*document);
  std::string source = invocation.file == "-" ? "standard input" : invocation.file;
  if (!rows) return complain(streams, "show: " + source + ": " + rows.error().message, kPelioctlFailure);
  return writeOut(streams, formatProcessTable(*rows));
}

// Prints a control request's reply code; the exit status says whether it was 0.
int printCode(PelioctlStreams& streams, const Result<ReplyCode>& code) {
  if (!code) return complain(streams, code.error().message, kPelioctlNoHelper);
  int written = writeOut(streams, std::to_string(*code) + "\n");
  if (written != kPelioctlSuccess) return written;
  return *code == 0 ? kPelioctlSuccess : kPelioctlFailure;
}

int runWithHelper(PelioctlStreams& streams, const PelioctlInvocation& invocation) {
  ConnectOptions options;
  options.socketPath = invocation.socketPath;
  auto connected = HelperClient::connect(options);
  if (!connected) return complain(streams, connected.error().message, kPelioctlNoHelper);
  HelperClient& client = **connected;

  switch (invocation.command) {
    case PelioctlCommand::version: {
      auto version = client.version();
      if (!version) return complain(streams, version.error().message, kPelioctlNoHelper);
      return writeOut(streams, *version + "\n");
    }
    case PelioctlCommand::snapshot: {
      auto snapshot = client.sampleProcesses();
      if (!snapshot) return complain(streams, snapshot.error().message, kPelioctlNoHelper);
      if (!snapshot->has_value()) {
        return complain(streams, "snapshot: the helper could not write the snapshot (no buffer)", kPelioctlFailure);
      }
      if (invocation.pretty) {
        auto pretty = prettyPrintJson(**snapshot);
        if (!pretty) return complain(streams, "snapshot: " + pretty.error().message, kPelioctlFailure);
        return writeOut(streams, *pretty);
      }
      return writeOut(streams, **snapshot);
    }
    case PelioctlCommand::top:
      return runTopCommand(client, streams.out, streams.err);
    case PelioctlCommand::signal:
      return printCode(streams, client.sendSignal(invocation.signal, invocation.pid));
    case PelioctlCommand::renice:
      return printCode(streams, client.setPriority(invocation.priority, invocation.pid));
    case PelioctlCommand::daemon:
      return printCode(streams, client.setLaunchDaemon(invocation.label, invocation.enabled));
    case PelioctlCommand::flushDNS:
      return printCode(streams, client.flushDNS());
    case PelioctlCommand::help:
    case PelioctlCommand::show:
      break;
  }
  return complain(streams, "internal error: command needs no helper", kPelioctlFailure);
}

}  // namespace

int runPelioctl(const std::vector<std::string>& arguments, PelioctlStreams streams) {
  PelioctlParse parsed = parsePelioctlArguments(arguments);
  if (auto* error = std::get_if<PelioctlUsageError>(&parsed)) {
    streams.err << "pelioctl: " << error->message << "\n" << pelioctlShortUsage(error->command);
    return kPelioctlUsage;
  }
  const auto& invocation = std::get<PelioctlInvocation>(parsed);
  switch (invocation.command) {
    case PelioctlCommand::help:
      return writeOut(streams, pelioctlHelp(invocation.helpTopic));
    case PelioctlCommand::show:
      return show(streams, invocation);
    default:
      return runWithHelper(streams, invocation);
  }
}

}  // namespace pelio
