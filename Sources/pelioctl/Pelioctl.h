// pelioctl's behaviour behind its thin main: runs one parsed command line against the helper.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pelio {

// Exit statuses.
inline constexpr int kPelioctlSuccess = 0;
inline constexpr int kPelioctlFailure = 1;    // a nonzero reply code, no snapshot, a bad document
inline constexpr int kPelioctlUsage = 2;      // the command line did not parse
inline constexpr int kPelioctlNoHelper = 3;   // unreachable, or closed without a reply

struct PelioctlStreams {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

// Runs the arguments after the program name and gives the exit status. Results go to out (the
// snapshot's bytes unchanged), messages to err. Only a helper run by root is trusted.
int runPelioctl(const std::vector<std::string>& arguments, PelioctlStreams streams);

}  // namespace pelio
