// Checking a handed-over listening socket and binding one at a path.
#include "ListeningSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelio::platform::endpoint {

Status checkListeningSocket(int fd) {
  int domain = 0, type = 0, listening = 0;
  socklen_t length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return systemError("SO_DOMAIN");
  length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return systemError("SO_TYPE");
  length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) {
    return systemError("SO_ACCEPTCONN");
  }
  if (domain != AF_UNIX || type != SOCK_STREAM || listening != 1) {
    return Error{EINVAL, "descriptor " + std::to_string(fd) + " is not a listening Unix stream socket"};
  }
  return success();
}

namespace {

// The socket's directory must be ours alone: nobody else may swap the socket for another.
Status prepareDirectory(const std::string& directory) {
  bool made = false;
  if (::mkdir(directory.c_str(), 0755) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return systemError("mkdir " + directory);
  }
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return systemError("lstat " + directory);
  if (!S_ISDIR(st.st_mode)) return Error{ENOTDIR, directory + " is not a directory (or is a symlink)"};
  if (st.st_uid != ::geteuid()) return Error{EPERM, directory + " is owned by uid " + std::to_string(st.st_uid)};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error{EPERM, directory + " is writable by group or others"};
  // Clients need to reach the socket whatever our umask was.
  if (made && ::chmod(directory.c_str(), 0755) != 0) return systemError("chmod " + directory);
  return success();
}

}  // namespace

Result<UniqueFd> bindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return Error{ENAMETOOLONG, "bad socket path: " + path};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  auto slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto prepared = prepareDirectory(directory); !prepared) return prepared.error();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error{EEXIST, path + " exists and is not a socket"};
    // A socket file that something still answers on belongs to a running helper.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      return Error{EADDRINUSE, "another process is listening on " + path};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("unlink " + path);
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError("socket");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return systemError("bind " + path);
  }
  // Anyone may connect; admission is by signature, not by file mode.
  if (::chmod(path.c_str(), 0666) != 0) return systemError("chmod " + path);
  if (::listen(fd.get(), SOMAXCONN) != 0) return systemError("listen");
  return fd;
}

}  // namespace pelio::platform::endpoint
