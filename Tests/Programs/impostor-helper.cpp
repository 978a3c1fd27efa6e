// Listens where a helper would, as whatever user runs it, and plays the helper's first move: one
// connection, one challenge. Then prints "answered" when the client replied to it within two
// seconds, "silent" otherwise, and exits 0. usage: impostor-helper SOCKET_PATH
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PelioShared/WireProtocol.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: impostor-helper SOCKET_PATH\n", stderr);
    return 2;
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    std::perror("impostor-helper: listen");
    return 1;
  }
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) {
    std::perror("impostor-helper: accept");
    return 1;
  }
  std::string challenge = pelio::encodeFrame(pelio::makeChallenge("0123456789abcdef"));
  (void)::send(peer, challenge.data(), challenge.size(), MSG_NOSIGNAL);
  pollfd entry{peer, POLLIN, 0};
  char byte = 0;
  bool answered = ::poll(&entry, 1, 2000) > 0 && ::recv(peer, &byte, 1, 0) == 1;
  std::puts(answered ? "answered" : "silent");
  ::close(peer);
  ::close(listener);
  return 0;
}
