// The Unix-socket endpoint: the listener of the named service, on its socket and with its limits.
#include "PelioPlatform/Endpoint.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "EndpointCore.h"
#include "ListeningSocket.h"
#include "PeerIdentity.h"
#include "PeerSocket.h"
#include "PelioPlatform/TrustAnchor.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "UnixListener.h"

namespace pelio::platform {

Result<std::unique_ptr<Listener>> makeListener(const EndpointOptions& options) {
  UniqueFd listening;
  if (options.listeningFd >= 0) {
    listening.reset(options.listeningFd);
    if (auto checked = endpoint::checkListeningSocket(listening.get()); !checked) return checked.error();
    // Handed-over sockets come without close-on-exec; the tools we start must not inherit it.
    if (::fcntl(listening.get(), F_SETFD, FD_CLOEXEC) != 0) return systemError("fcntl");
  } else {
    auto bound = endpoint::bindSocket(options.socketPath);
    if (!bound) return bound.error();
    listening = std::move(*bound);
  }
  // Set before the first accept so every connection inherits them: each chunk carries its sender,
  // and no descriptor can be passed to us.
  if (auto set = setSocketOption(listening.get(), SOL_SOCKET, SO_PASSCRED, 1); !set) return set.error();
  if (auto set = setSocketOption(listening.get(), SOL_SOCKET, kSoPassPidfd, 1); !set) return set.error();
  if (auto set = setSocketOption(listening.get(), SOL_SOCKET, kSoPassRights, 0, true); !set) return set.error();

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return systemError("eventfd");
  std::string anchor = options.anchorPem.empty() ? std::string(compiledInAnchorPem()) : options.anchorPem;
  auto core = std::make_shared<endpoint::EndpointCore>(options, std::move(anchor), std::move(wake));
  core->options.listeningFd = -1;
  if (auto group = groupIdOf(options.clientGroup)) {
    core->clientGroup = *group;
  } else {
    // Fail closed, but say why every client is turned away.
    std::fprintf(stderr, "pelio-helper: %s: no client will be admitted\n", group.error().message.c_str());
  }
  // A cap of 0 would admit nobody, or never read a request: each is at least 1.
  for (std::size_t* cap : {&core->options.maxConnections, &core->options.maxConnectionsPerUser,
                           &core->options.maxPendingAdmissions, &core->options.maxPendingAdmissionsPerUser,
                           &core->options.maxWaitingConnections, &core->options.maxWaitingConnectionsPerUser,
                           &core->options.maxRequestsInFlight}) {
    *cap = std::max<std::size_t>(*cap, 1);
  }
  return endpoint::makeUnixListener(std::move(core), std::move(listening));
}

std::unique_ptr<Listener> makeListener(std::string_view machService) {
  EndpointOptions options;
  // Unsets LISTEN_* so the tools we start do not think they were handed our socket.
  int handed = ::sd_listen_fds(1);
  if (handed < 0 || handed > 1) return nullptr;
  if (handed == 1) {
    int fd = SD_LISTEN_FDS_START;
    if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) return nullptr;
    options.listeningFd = fd;
  } else {
    options.socketPath = socketPathFor(machService);
  }
  auto listener = makeListener(options);
  if (!listener) return nullptr;
  return std::move(*listener);
}

void notifyServiceReady() { ::sd_notify(0, "READY=1"); }

}  // namespace pelio::platform
