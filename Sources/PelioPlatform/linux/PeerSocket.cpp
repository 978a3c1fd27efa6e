// recvmsg with credentials, sends without SIGPIPE, socket options.
#include "PeerSocket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include <cerrno>
#include <cstring>
#include <string>

namespace pelio::platform {

Result<ReceivedChunk> receiveChunk(int fd, char* buffer, std::size_t size) {
  // Room for the credentials, a pidfd and a full SCM_RIGHTS array, so MSG_CTRUNC means foul play.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * 253)];
  iovec vector{buffer, size};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Error{errno, std::string("recvmsg: ") + std::strerror(errno)};

  ReceivedChunk chunk;
  chunk.bytes = static_cast<std::size_t>(got);
  chunk.truncatedControl = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) continue;
    std::size_t dataBytes = header->cmsg_len - CMSG_LEN(0);
    if (header->cmsg_type == SCM_CREDENTIALS && dataBytes >= sizeof(ucred)) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
      chunk.credentials = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
    } else if (header->cmsg_type == kScmPidfd && dataBytes >= sizeof(int)) {
      int pidfd;
      std::memcpy(&pidfd, CMSG_DATA(header), sizeof(pidfd));
      // The kernel puts a negative errno here when it could not make or install the pidfd.
      if (pidfd >= 0) {
        chunk.pidfd.reset(pidfd);
      } else {
        chunk.pidfdError = -pidfd;
      }
    } else if (header->cmsg_type == SCM_RIGHTS) {
      // Peers may not hand us descriptors; close every one that arrived.
      chunk.carriedDescriptors = true;
      for (std::size_t at = 0; at + sizeof(int) <= dataBytes; at += sizeof(int)) {
        int received;
        std::memcpy(&received, CMSG_DATA(header) + at, sizeof(received));
        ::close(received);
      }
    }
  }
  return chunk;
}

bool chunkIsFrom(const ReceivedChunk& chunk, const PeerCredentials& credentials, int pidfd) {
  if (chunk.carriedDescriptors || chunk.truncatedControl || !chunk.credentials) return false;
  // SCM_CREDENTIALS carries the real gid, which the client group (an effective gid) is not: the
  // process is the one admitted when its pid and uid match and its pidfd names the same process.
  if (chunk.credentials->pid != credentials.pid || chunk.credentials->uid != credentials.uid) return false;
  if (chunk.pidfd) {
    auto same = samePidfdProcess(chunk.pidfd.get(), pidfd);
    if (!same || !*same) return false;
  } else if (chunk.pidfdError != 0) {
    // Without the sender's pidfd: the admitted process is the sender if it is still alive with the
    // chunk's pid. The sender had that pid when it sent, after the admitted process connected,
    // and no other process can have it while the admitted one lives. Asked of the pinned pidfd in
    // place, as we may have no descriptor left to read its fdinfo with.
    auto now = pidOfPidfdInPlace(pidfd);
    if (!now || *now != chunk.credentials->pid) return false;
  }
  return true;
}

Status sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return Error{errno, std::string("send: ") + std::strerror(errno)};
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return success();
}

Result<std::size_t> sendPieces(int fd, const std::deque<std::string>& pieces, std::size_t offset, bool wait) {
  constexpr std::size_t kMaxVectors = 64;  // well below IOV_MAX
  std::size_t total = 0;
  auto next = pieces.begin();
  while (next != pieces.end()) {
    std::array<iovec, kMaxVectors> vectors{};
    std::size_t count = 0;
    for (auto piece = next; piece != pieces.end() && count < kMaxVectors; ++piece) {
      const std::size_t skip = piece == next ? offset : 0;
      if (piece->size() > skip) {
        vectors[count++] = iovec{const_cast<char*>(piece->data() + skip), piece->size() - skip};
      }
    }
    if (count == 0) break;
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent < 0) return Error{errno, std::string("sendmsg: ") + std::strerror(errno)};
    total += static_cast<std::size_t>(sent);
    // Step past what went: whole pieces, then into the one that went in part.
    std::size_t left = static_cast<std::size_t>(sent);
    while (next != pieces.end() && left >= next->size() - offset) {
      left -= next->size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
    if (!wait && left > 0) break;  // the socket took only part of a piece: it is full
  }
  return total;
}

Status setSocketOption(int fd, int level, int name, int value, bool tolerateMissing) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) == 0) return success();
  if (tolerateMissing && errno == ENOPROTOOPT) return success();
  return Error{errno, "setsockopt(" + std::to_string(name) + "): " + std::strerror(errno)};
}

}  // namespace pelio::platform
