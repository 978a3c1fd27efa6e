// Reading from a Unix stream socket together with the sender's credentials of each chunk.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "PeerIdentity.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// One recvmsg worth of bytes and what the kernel said about who sent them. The kernel never glues
// bytes of different senders into one chunk, so the credentials hold for every byte of it.
struct ReceivedChunk {
  std::size_t bytes = 0;  // 0: the peer closed its end
  std::optional<PeerCredentials> credentials;
  UniqueFd pidfd;                   // SCM_PIDFD, when the kernel attached one
  int pidfdError = 0;               // SCM_PIDFD came as this errno instead (EMFILE: we had no room)
  bool carriedDescriptors = false;  // SCM_RIGHTS arrived (the descriptors are already closed)
  bool truncatedControl = false;    // MSG_CTRUNC: something did not fit, so nothing can be trusted
};

// Receives up to size bytes (MSG_CMSG_CLOEXEC, EINTR retried). Fails on a socket error.
Result<ReceivedChunk> receiveChunk(int fd, char* buffer, std::size_t size);

// True when the chunk came from the admitted peer: credentials present with its pid and uid (the
// gid is the sender's real one, so it is not compared), its pidfd (when present) naming the same
// process, no descriptors and nothing truncated. When the kernel could not give us the sender's
// pidfd (we had no descriptor left), pidfd must still name a live process with the chunk's pid,
// which is asked without opening a descriptor; on a kernel that cannot answer that, it is refused.
bool chunkIsFrom(const ReceivedChunk& chunk, const PeerCredentials& credentials, int pidfd);

// Sends all of data with MSG_NOSIGNAL, retrying EINTR; fails on any other error.
Status sendAll(int fd, const char* data, std::size_t size);

// Sends the pieces in order, skipping the first `offset` bytes of the first, as few system calls as
// the socket allows (sendmsg with MSG_NOSIGNAL over as many pieces as one call takes), without
// joining them into one buffer. With `wait` false it stops where the socket would block.
// Returns the bytes sent; fails on any error but EINTR (retried) and, without waiting, EAGAIN.
Result<std::size_t> sendPieces(int fd, const std::deque<std::string>& pieces, std::size_t offset, bool wait);

// Sets an integer socket option; ENOPROTOOPT is a success when tolerated.
Status setSocketOption(int fd, int level, int name, int value, bool tolerateMissing = false);

}  // namespace pelio::platform
