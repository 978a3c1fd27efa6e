// pelioctl: the command-line client of the helper.
#include <iostream>
#include <string>
#include <vector>

#include "pelioctl/Pelioctl.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pelio::runPelioctl(arguments, {std::cout, std::cerr, std::cin});
}
