// pelio-codesign: signs an executable, verifies its signature, shows what a signature holds.
#include <iostream>
#include <string>
#include <vector>

#include "pelio-codesign/CodesignTool.h"

int main(int argc, char** argv) {
  return pelio::runCodesign(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
