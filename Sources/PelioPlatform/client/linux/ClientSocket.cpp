// Connects to the helper's Unix stream socket and moves bytes over it, on Linux.
#include "PelioPlatform/client/ClientSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pelio::platform {
namespace {

class UnixClientSocket final : public ClientSocket {
 public:
  explicit UnixClientSocket(int fd) : fd_(fd) {}
  ~UnixClientSocket() override { ::close(fd_); }
  UnixClientSocket(const UnixClientSocket&) = delete;
  UnixClientSocket& operator=(const UnixClientSocket&) = delete;

  Status sendAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a helper that went away must give EPIPE here, not kill the client.
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        return systemError("send to the helper", code);
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return success();
  }

  Result<std::size_t> receive(std::span<char> buffer,
                              std::optional<std::chrono::milliseconds> timeout) override {
    if (timeout) {
      auto deadline = std::chrono::steady_clock::now() + *timeout;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd entry{fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0) {
          if (errno == EINTR) continue;
          int code = errno;
          return systemError("poll on the helper's socket", code);
        }
        if (ready > 0) break;
        if (left.count() == 0) return Result<std::size_t>::failure("timed out waiting for the helper", ETIMEDOUT);
      }
    }
    for (;;) {
      ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      int code = errno;
      // A reset is the peer closing without a goodbye; report it like any other failure.
      return systemError("receive from the helper", code);
    }
  }

  Result<PeerCredentials> peerCredentials() const override {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      int code = errno;
      return systemError("SO_PEERCRED", code);
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
  }

  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// Waits for a connect that EINTR interrupted: the kernel goes on with it, so its outcome is read
// from SO_ERROR rather than by calling connect again.
int finishInterruptedConnect(int fd) {
  for (;;) {
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

}  // namespace

Result<std::unique_ptr<ClientSocket>> connectClientSocket(std::string_view path) {
  using R = Result<std::unique_ptr<ClientSocket>>;
  const std::string shown(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs its terminating NUL inside sun_path; a longer one would name another file.
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string_view::npos) {
    int code = path.empty() ? ENOENT : ENAMETOOLONG;
    if (path.find('\0') != std::string_view::npos) code = EINVAL;
    return systemError("connect to " + shown, code);
  }
  std::memcpy(address.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int code = errno;
    return systemError("socket", code);
  }
  auto owned = std::make_unique<UnixClientSocket>(fd);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno == EINTR ? finishInterruptedConnect(fd) : errno;
  }
  if (error != 0) return systemError("connect to " + shown, error);
  return R(std::unique_ptr<ClientSocket>(std::move(owned)));
}

}  // namespace pelio::platform
