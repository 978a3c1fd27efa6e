// The client's end of the helper's Unix stream socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "PelioPlatform/client/PeerCredentials.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// One connected stream socket. Safe to use from two threads at once when one only receives and the
// other only sends or shuts down.
class ClientSocket {
 public:
  virtual ~ClientSocket() = default;
  // Writes every byte, without raising SIGPIPE. An error (with errno) when the peer is gone or the
  // write fails; some of the bytes may have been sent by then.
  virtual Status sendAll(std::string_view bytes) = 0;
  // Reads what has arrived into buffer and gives its length; 0 means the peer closed its end (or
  // the socket was shut down). Without a timeout it waits as long as it takes; with one, nothing
  // arriving in time is an error with code ETIMEDOUT.
  virtual Result<std::size_t> receive(std::span<char> buffer,
                                      std::optional<std::chrono::milliseconds> timeout) = 0;
  // The credentials of the peer; an error when the kernel gives none.
  virtual Result<PeerCredentials> peerCredentials() const = 0;
  // Shuts both directions down so that a thread blocked in receive wakes with 0. The descriptor
  // itself is closed only by the destructor, so it cannot be reused under a concurrent call.
  virtual void shutdown() = 0;
};

// Connects a close-on-exec Unix stream socket to path. An error names the path and the reason
// (ENOENT or ECONNREFUSED when nothing listens there; ENAMETOOLONG for a path that does not fit).
Result<std::unique_ptr<ClientSocket>> connectClientSocket(std::string_view path);

}  // namespace pelio::platform
