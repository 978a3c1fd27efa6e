// pelioctl-view: pelioctl with the commands that read snapshot documents (show, snapshot --pretty,
// top), which pelioctl hands over to it. It runs every other command too, as pelioctl would.
#include <string>
#include <vector>

#include "pelioctl/Pelioctl.h"
#include "pelioctl-view/PelioctlViews.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pelio::runPelioctl(arguments, pelio::pelioctlStandardStreams(), pelio::runPelioctlView);
}
