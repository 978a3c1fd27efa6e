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

  bool sendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }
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
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelio-client-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return;
    dir_ = buffer.data();
    path_ = dir_ + "/socket";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      path_.clear();
    }
  }
  ~FakeHelperServer() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  FakeHelperServer(const FakeHelperServer&) = delete;
  FakeHelperServer& operator=(const FakeHelperServer&) = delete;

  // Empty when the socket could not be set up.
  const std::string& path() const { return path_; }
  const std::string& directory() const { return dir_; }

  // The next connection; an invalid peer when none came before the deadline.
  std::unique_ptr<FakePeer> accept() {
    pollfd entry{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kFakeDeadline).count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::make_unique<FakePeer>(-1);
    return std::make_unique<FakePeer>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace pelio::testing
