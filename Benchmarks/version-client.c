/* The floor for a client's start: a C program that connects to the helper, checks that root runs
 * it, answers the challenge, asks for the version and prints the reply. Nothing else: no library
 * beyond libc, no threads. Signed by the build like pelioctl, so the helper admits it.
 *
 * usage: version-client SOCKET_PATH */
#define _GNU_SOURCE /* struct ucred */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kHeader = 13, kNonce = 16, kChallenge = 0x01, kResponse = 0x02, kVersion = 0x15, kVersionReply = 0x92 };

static int readExactly(int fd, unsigned char* buffer, size_t size) {
  size_t at = 0;
  while (at < size) {
    ssize_t got = recv(fd, buffer + at, size - at, 0);
    if (got <= 0) return -1;
    at += (size_t)got;
  }
  return 0;
}

static int writeAll(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return -1;
    bytes += sent;
    size -= (size_t)sent;
  }
  return 0;
}

/* Length (type, id and payload), type, id: the 13 bytes before a payload. */
static void putHeader(unsigned char* out, uint32_t payload, unsigned char type, uint64_t id) {
  uint32_t length = 9 + payload;
  for (int i = 0; i < 4; ++i) out[i] = (unsigned char)(length >> (24 - 8 * i));
  out[4] = type;
  for (int i = 0; i < 8; ++i) out[5 + i] = (unsigned char)(id >> (56 - 8 * i));
}

/* Reads one frame's header and gives its payload length, or -1 when it is not of type. */
static long readHeader(int fd, unsigned char type) {
  unsigned char header[kHeader];
  if (readExactly(fd, header, sizeof header) != 0 || header[4] != type) return -1;
  uint32_t length = ((uint32_t)header[0] << 24) | ((uint32_t)header[1] << 16) | ((uint32_t)header[2] << 8) | header[3];
  return length < 9 ? -1 : (long)(length - 9);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: version-client SOCKET_PATH\n", stderr);
    return 2;
  }
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("version-client: connect");
    return 3;
  }
  struct ucred peer;
  socklen_t peerLength = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != 0) {
    fputs("version-client: the helper is not run by root\n", stderr);
    return 3;
  }

  unsigned char frame[kHeader + kNonce];
  if (readHeader(fd, kChallenge) != kNonce || readExactly(fd, frame + kHeader, kNonce) != 0) {
    fputs("version-client: no challenge (is this client signed?)\n", stderr);
    return 3;
  }
  putHeader(frame, kNonce, kResponse, 0);
  unsigned char request[kHeader];
  putHeader(request, 0, kVersion, 1);
  if (writeAll(fd, frame, sizeof frame) != 0 || writeAll(fd, request, sizeof request) != 0) return 3;

  long length = readHeader(fd, kVersionReply);
  unsigned char version[256];
  if (length < 0 || (size_t)length > sizeof version || readExactly(fd, version, (size_t)length) != 0) {
    fputs("version-client: no version reply\n", stderr);
    return 3;
  }
  fwrite(version, 1, (size_t)length, stdout);
  fputc('\n', stdout);
  close(fd);
  return 0;
}
