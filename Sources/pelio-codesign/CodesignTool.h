// pelio-codesign's logic: its command line, and the sign, verify and show commands over the
// code-signing library. Its main only hands the arguments over.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pelio {

// Runs pelio-codesign with the arguments after the program's name, writing what it prints to out
// and its messages to err. Its exit status: 0 signed, valid or shown; 1 signing failed, the file is
// invalid or carries no readable signature; 2 a usage error.
int runCodesign(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace pelio
