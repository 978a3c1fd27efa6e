// Connects to the helper's socket given on the command line and prints the helper's version.
#include <iostream>

#include "PelioClient/HelperClient.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pelio-install-client SOCKET\n";
    return 2;
  }
  pelio::ConnectOptions options;
  options.socketPath = argv[1];
  auto client = pelio::HelperClient::connect(options);
  if (!client) {
    std::cerr << "pelio-install-client: " << client.error().message << "\n";
    return 3;
  }
  auto version = (*client)->version();
  if (!version) {
    std::cerr << "pelio-install-client: " << version.error().message << "\n";
    return 3;
  }
  std::cout << *version << "\n";
  return 0;
}
