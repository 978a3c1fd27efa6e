// show, snapshot --pretty and top: the commands that decode or reformat a snapshot document.
#include "pelioctl-view/PelioctlViews.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "PelioClient/HelperClient.h"
#include "PelioPlatform/client/HostStatus.h"
#include "PelioPlatform/client/UserAccounts.h"
#include "pelioctl/PelioctlCommands.h"
#include "pelioctl-view/PrettyJson.h"
#include "pelioctl-view/TableFormatter.h"
#include "pelioctl-view/TopCommand.h"
#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

// Reads the whole document; an error names the file and the reason.
Result<std::string> readDocument(PelioctlStreams& streams, const std::string& file) {
  if (file == "-") return streams.readInput();
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return Error{errno, "cannot open " + file + ": " + std::strerror(errno)};
  std::ostringstream text;
  text << stream.rdbuf();
  if (stream.bad()) return Error{errno, "cannot read " + file + ": " + std::strerror(errno)};
  return text.str();
}

int show(PelioctlStreams& streams, const PelioctlInvocation& invocation) {
  Result<std::string> document = readDocument(streams, invocation.file);
  if (!document) return pelioctlComplain(streams, "show: " + document.error().message, kPelioctlFailure);
  auto rows = JSONDecoder().decodeSnapshot(*document);
  std::string source = invocation.file == "-" ? "standard input" : invocation.file;
  if (!rows) return pelioctlComplain(streams, "show: " + source + ": " + rows.error().message, kPelioctlFailure);
  const bool reportsPower = platform::makeHostMonitor()->reportsPower();
  return pelioctlWriteOut(streams, formatProcessTable(*rows, powerColumnFor(*rows, reportsPower)));
}

int prettySnapshot(PelioctlStreams& streams, HelperClient& client, const PelioctlInvocation& invocation) {
  std::string document;
  int status = pelioctlTakeSnapshot(streams, client, invocation, document);
  if (status != kPelioctlSuccess) return status;
  auto pretty = prettyPrintJson(document);
  if (!pretty) return pelioctlComplain(streams, "snapshot: " + pretty.error().message, kPelioctlFailure);
  return pelioctlWriteOut(streams, *pretty);
}

}  // namespace

int runPelioctlView(const PelioctlInvocation& invocation, PelioctlStreams& streams) {
  if (invocation.command == PelioctlCommand::show) return show(streams, invocation);
  // A user this machine does not know would only show an empty view: say so before connecting.
  if (invocation.command == PelioctlCommand::top && !invocation.user.empty() &&
      !platform::userIdNamed(invocation.user)) {
    streams.err("pelioctl: --user: no user named '" + escapeForTerminal(invocation.user) + "' on this machine\n" +
                pelioctlShortUsage("top"));
    return kPelioctlUsage;
  }
  std::unique_ptr<HelperClient> client = pelioctlConnect(streams, invocation);
  if (!client) return kPelioctlNoHelper;
  if (invocation.command == PelioctlCommand::top) {
    // The live view writes nothing until it is over: its table (without a terminal) and its
    // messages, once the terminal is restored.
    std::ostringstream out;
    std::ostringstream err;
    int status = runTopCommand(*client, invocation, out, err);
    if (!err.str().empty()) streams.err(err.str());
    if (!streams.out(out.str())) return pelioctlComplain(streams, "cannot write to standard output", kPelioctlFailure);
    return status;
  }
  return prettySnapshot(streams, *client, invocation);
}

}  // namespace pelio
