// A stand-in helper for client tests: a Unix socket in a temp dir whose side of the protocol the test scripts.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PelioShared/WireProtocol.h"
#include "Support/TempDir.h"
#include "Support/UnixSocket.h"

namespace pelio::testing {

// Generous: only a guard against a test hanging, never a measurement.
inline constexpr std::chrono::seconds kFakeDeadline{20};

// One accepted connection, seen from the helper's side.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  ~FakePeer() { close(); }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  bool valid() const { return fd_ >= 0; }

  bool sendRaw(const std::string& bytes) { return sendAll(fd_, bytes); }
  bool send(const Frame& frame) { return sendRaw(encodeFrame(frame)); }

  // The next whole frame from the client; none when it closed, the stream is malformed or the
  // deadline passed.
  std::optional<Frame> readFrame() {
    auto deadline = std::chrono::steady_clock::now() + kFakeDeadline;
    for (;;) {
      if (auto frame = decoder_.next()) return frame;
      if (decoder_.failed()) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buffer[65536];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }

  // True when the client closed its end (after any frames still unread).
  bool sawClose() {
    auto deadline = std::chrono::steady_clock::now() + kFakeDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got == 0) return true;
      if (got < 0 && errno != EINTR) return true;
    }
    return false;
  }

  // Sends the challenge and checks that the client echoed it as its first frame.
  bool admit(const std::string& nonce = std::string("0123456789abcdef")) {
    if (!send(makeChallenge(nonce))) return false;
    auto answer = readFrame();
    return answer && answer->type == FrameType::challengeResponse && answer->requestId == 0 &&
           answer->payload == nonce;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  FrameDecoder decoder_{kMaxRequestFrameBytes};
};

// A listening socket at DIR/socket in a fresh temp dir, removed on destruction.
class FakeHelperServer {
 public:
  FakeHelperServer() {
    if (dir_.path().empty()) return;
    path_ = dir_.file("socket");
    fd_ = listenUnixSocket(path_, 16);
    if (fd_ < 0) path_.clear();
  }
  ~FakeHelperServer() { if (fd_ >= 0) ::close(fd_); }
  FakeHelperServer(const FakeHelperServer&) = delete;
  FakeHelperServer& operator=(const FakeHelperServer&) = delete;

  // Empty when the socket could not be set up.
  const std::string& path() const { return path_; }
  const std::string& directory() const { return dir_.path(); }

  // The next connection; an invalid peer when none came within the wait.
  std::unique_ptr<FakePeer> accept(std::chrono::milliseconds within = kFakeDeadline) {
    pollfd entry{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, static_cast<int>(within.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::make_unique<FakePeer>(-1);
    return std::make_unique<FakePeer>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  TempDir dir_{"pelio-client"};
  std::string path_;
  int fd_ = -1;
};

}  // namespace pelio::testing
