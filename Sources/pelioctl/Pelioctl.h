// pelioctl's behaviour behind its thin main: runs one parsed command line against the helper.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PelioShared/Result.h"

namespace pelio {

class HelperClient;
struct PelioctlInvocation;
namespace platform {
class AuthenticationAgentStarter;
}

// Exit statuses.
inline constexpr int kPelioctlSuccess = 0;
inline constexpr int kPelioctlFailure = 1;    // a nonzero reply code, no snapshot, a bad document
inline constexpr int kPelioctlUsage = 2;      // the command line did not parse
inline constexpr int kPelioctlNoHelper = 3;   // unreachable, or closed without a reply
inline constexpr int kPelioctlNoDnsCache = 4;  // flush-dns: the machine has no DNS cache to flush

// Where pelioctl writes and reads: the standard streams in the program, strings in the tests.
// Plain functions rather than C++ streams, which pelioctl itself does not load.
struct PelioctlStreams {
  // Write every byte; false when they could not all be written.
  std::function<bool(std::string_view bytes)> out;
  std::function<bool(std::string_view bytes)> err;
  // Reads the input to its end.
  std::function<Result<std::string>()> readInput;
};

// The process's standard output, error and input.
PelioctlStreams pelioctlStandardStreams();

// The commands that read snapshot documents (show, snapshot --pretty, top) need the JSON reader,
// the table and curses; pelioctl itself loads none of them and hands these commands on.
bool isViewCommand(const PelioctlInvocation& invocation);
// Runs one of those commands and gives the exit status.
using PelioctlViewRunner = std::function<int(const PelioctlInvocation& invocation, PelioctlStreams& streams)>;

// Runs the arguments after the program name and gives the exit status. Results go to out (the
// snapshot's bytes unchanged), messages to err; views runs the commands that isViewCommand names.
// Only a helper run by root is trusted. While a control request waits for its reply, an agent from
// agents (when given) lets a person answer polkit's questions.
int runPelioctl(const std::vector<std::string>& arguments, PelioctlStreams streams, const PelioctlViewRunner& views,
                platform::AuthenticationAgentStarter* agents = nullptr);

// For the commands: "pelioctl: MESSAGE" on err, then status.
int pelioctlComplain(PelioctlStreams& streams, const std::string& message, int status);
// Writes bytes to out and flushes; 1 with a message when that fails, else 0.
int pelioctlWriteOut(PelioctlStreams& streams, std::string_view bytes);
// The snapshot the invocation asks for into document (with --interval, the second of two taken that
// far apart); 0, or the exit status after a message.
int pelioctlTakeSnapshot(PelioctlStreams& streams, HelperClient& client, const PelioctlInvocation& invocation,
                         std::string& document);
// Connects to the helper the invocation names; on failure prints why and gives null.
// readOnCallingThread as in ConnectOptions.
std::unique_ptr<HelperClient> pelioctlConnect(PelioctlStreams& streams, const PelioctlInvocation& invocation,
                                              bool readOnCallingThread = false);

}  // namespace pelio
