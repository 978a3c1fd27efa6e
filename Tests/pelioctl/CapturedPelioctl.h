// Runs pelioctl's command line in process with its streams held in strings, for the client tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "pelioctl/Pelioctl.h"

namespace pelio::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs pelioctl with arguments and input as its stdin, as when no terminal is attached: the exit
// status and what it wrote to stdout and stderr.
inline Outcome runCaptured(const std::vector<std::string>& arguments, const std::string& input = "") {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in(input);
  Outcome outcome;
  outcome.status = runPelioctl(arguments, {out, err, in});
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

}  // namespace pelio::testing
