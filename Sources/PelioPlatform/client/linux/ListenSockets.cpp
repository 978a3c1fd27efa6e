// Listening TCP sockets: from the service manager or bound here.
#include "PelioPlatform/client/ListenSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace pelio::platform {
namespace {

constexpr int kFirstActivatedFd = 3;
constexpr int kBacklog = 1024;

std::optional<long> numberOf(const char* text) {
  if (text == nullptr) return std::nullopt;
  long value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::vector<UniqueFd>> takeActivatedSockets() {
  std::vector<UniqueFd> sockets;
  const std::optional<long> pid = numberOf(std::getenv("LISTEN_PID"));
  const std::optional<long> count = numberOf(std::getenv("LISTEN_FDS"));
  // Variables meant for another process (a parent that was activated and ran this one) are
  // none of ours; either way they go, so that children of this process do not take them.
  const bool ours = pid && count && *pid == static_cast<long>(::getpid()) && *count > 0 && *count < 1024;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours) return sockets;
  for (long i = 0; i < *count; ++i) sockets.emplace_back(kFirstActivatedFd + static_cast<int>(i));
  for (const UniqueFd& socket : sockets) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &length) < 0) {
      return systemError("passed descriptor " + std::to_string(socket.get()));
    }
    length = sizeof(listening);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) < 0 || type != SOCK_STREAM ||
        listening == 0) {
      return Error{EINVAL, "passed descriptor " + std::to_string(socket.get()) + " is no listening stream socket"};
    }
    // The service manager passes them inheritable; nothing this process starts should hold them.
    const int flags = ::fcntl(socket.get(), F_GETFD);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFD, flags | FD_CLOEXEC) < 0) {
      return systemError("fcntl of passed descriptor " + std::to_string(socket.get()));
    }
    const int status = ::fcntl(socket.get(), F_GETFL);
    if (status < 0 || ::fcntl(socket.get(), F_SETFL, status | O_NONBLOCK) < 0) {
      return systemError("fcntl of passed descriptor " + std::to_string(socket.get()));
    }
  }
  return sockets;
}

Result<UniqueFd> listenTcp(const std::string& address, std::uint16_t port) {
  const std::string name = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                           std::to_string(port);
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return Error{EINVAL, "listen on " + name + ": not a numeric IPv4 or IPv6 address"};
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return systemError("socket for " + name);
  const int on = 1;
  // A restarted exporter binds again at once, while the old connections linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) return systemError("SO_REUSEADDR " + name);
  if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0) {
    return systemError("IPV6_V6ONLY " + name);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) < 0) return systemError("bind " + name);
  if (::listen(fd.get(), kBacklog) < 0) return systemError("listen " + name);
  return fd;
}

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) < 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace pelio::platform
