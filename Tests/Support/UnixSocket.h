// Unix stream sockets for test programs: connecting to a path, listening on one, writing whole buffers.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace pelio::testing {

// A new stream socket (flags added to its type) and the address of path, handed to step, which
// connects or binds it and returns non-zero on failure with errno set. The socket, or -1 with errno
// set; ENAMETOOLONG when path does not fit.
template <typename Step>
int unixStreamSocket(const std::string& path, int flags, Step step) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (step(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(sizeof(address))) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// A stream socket connected to path (close-on-exec unless closeOnExec is false, for a descriptor
// meant to survive an exec), or -1 with errno set; ENAMETOOLONG when path does not fit.
inline int connectUnixSocket(const std::string& path, bool closeOnExec = true) {
  return unixStreamSocket(path, closeOnExec ? SOCK_CLOEXEC : 0, [](int fd, const sockaddr* address, socklen_t size) {
    int rc;
    do {
      rc = ::connect(fd, address, size);
    } while (rc < 0 && errno == EINTR);
    return rc;
  });
}

// A close-on-exec stream socket bound to path and listening with backlog, or -1 with errno set;
// ENAMETOOLONG when path does not fit.
inline int listenUnixSocket(const std::string& path, int backlog) {
  return unixStreamSocket(path, SOCK_CLOEXEC, [backlog](int fd, const sockaddr* address, socklen_t size) {
    return ::bind(fd, address, size) != 0 || ::listen(fd, backlog) != 0 ? -1 : 0;
  });
}

// Writes all of bytes to fd; false when the peer has gone or the write fails. MSG_NOSIGNAL: a
// closed peer must not raise SIGPIPE in a test program.
inline bool sendAll(int fd, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Sends bytes with the descriptor `passed` attached (SCM_RIGHTS) in one sendmsg: what sendmsg
// returns, errno set on failure.
inline ssize_t sendWithDescriptor(int fd, std::string_view bytes, int passed) {
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof(passed));
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

}  // namespace pelio::testing
