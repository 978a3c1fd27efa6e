// pelioctl: the command-line client of the helper.
#include <iostream>
#include <string>
#include <vector>

#include "pelioctl/Pelioctl.h"

// Only a development build (one signed with the development identity; the build defines this)
// trusts a helper run by the caller's own user rather than by root.
#ifndef PELIO_DEVELOPMENT_BUILD
#define PELIO_DEVELOPMENT_BUILD 1
#endif

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pelio::runPelioctl(arguments, {std::cout, std::cerr, std::cin}, PELIO_DEVELOPMENT_BUILD != 0);
}
