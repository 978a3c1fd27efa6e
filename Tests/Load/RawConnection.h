// A bare connection to the helper's socket that speaks the framed protocol itself, for load and fault peers.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "PelioShared/WireProtocol.h"
#include "Support/UnixSocket.h"

namespace pelio::testing {

enum class Handshake : std::uint8_t {
  admitted = 0,  // the challenge came and was echoed
  refused = 1,   // the helper closed the connection before any challenge
  timedOut = 2,  // nothing came within the wait
  failed = 3,    // connect or send failed
};

// One connection, owned: closed on destruction. Requests and replies are whole frames; the caller
// picks the request ids, so replies can be matched to them exactly.
class RawConnection {
 public:
  // A connected close-on-exec stream socket, or -1 with errno set.
  static int connectSocket(const std::string& path) { return connectUnixSocket(path); }

  // Takes over fd (-1 makes a connection that fails every call).
  explicit RawConnection(int fd) : fd_(fd), decoder_(kMaxReplyFrameBytes) {}
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_; }
  bool timedOut() const { return timedOut_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Waits up to waitMs for the challenge and echoes it.
  Handshake handshake(int waitMs) {
    if (fd_ < 0) return Handshake::failed;
    auto challenge = next(waitMs);
    if (!challenge) return timedOut_ ? Handshake::timedOut : Handshake::refused;
    if (challenge->type != FrameType::challenge) return Handshake::refused;
    return sendFrame(makeChallengeResponse(challenge->payload)) ? Handshake::admitted : Handshake::failed;
  }

  // Writes all of bytes; false when the helper has gone.
  bool send(std::string_view bytes) { return sendAll(fd_, bytes); }

  bool sendFrame(const Frame& frame) { return send(encodeFrame(frame)); }

  // The next frame, or none when the helper closed (closed()), nothing came in waitMs
  // (timedOut()), or the stream is not made of frames.
  std::optional<Frame> next(int waitMs) {
    timedOut_ = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      if (auto frame = decoder_.next()) return frame;
      if (closed_ || decoder_.failed() || fd_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        return std::nullopt;
      }
      pollfd ready{fd_, POLLIN, 0};
      int n = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) continue;
      char buffer[65536];
      ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closed_ = true;
        continue;
      }
      decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

  // True once the helper has closed its end within waitMs; frames read meanwhile are dropped.
  bool waitClosed(int waitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!next(static_cast<int>(left.count())) && !closed_ && !timedOut_) return false;
    }
    return true;
  }

 private:
  int fd_;
  FrameDecoder decoder_;
  bool closed_ = false;
  bool timedOut_ = false;
};

}  // namespace pelio::testing
