// Runs pelioctl's command line in process with its streams held in strings, for the client tests.
#pragma once

#include <string>
#include <vector>

#include "pelioctl/Pelioctl.h"
#include "pelioctl-view/PelioctlViews.h"

namespace pelio::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs pelioctl with arguments and input as its stdin, as when no terminal is attached: the exit
// status and what it wrote to stdout and stderr.
inline Outcome runCaptured(const std::vector<std::string>& arguments, const std::string& input = "") {
  Outcome outcome;
  PelioctlStreams streams{[&](std::string_view bytes) { return outcome.out.append(bytes), true; },
                          [&](std::string_view bytes) { return outcome.err.append(bytes), true; },
                          [&]() -> Result<std::string> { return input; }};
  outcome.status = runPelioctl(arguments, streams, runPelioctlView);
  return outcome;
}

}  // namespace pelio::testing
