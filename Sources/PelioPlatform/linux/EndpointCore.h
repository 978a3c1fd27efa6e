// What the endpoint's listener and its connections share: the slots of each user and the doorbell.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Admission.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform::endpoint {

using Clock = std::chrono::steady_clock;

class UnixConnection;

// What the connections of one user share: the reply bytes queued for them all.
struct UserFlow {
  std::atomic<std::size_t> outboundBytes{0};
};

// The slots one user holds, by the uid the kernel recorded at connect.
struct UserSlots {
  std::size_t open = 0;     // connections started: in admission or admitted
  std::size_t pending = 0;  // of those, not yet through the handshake
  std::shared_ptr<UserFlow> flow = std::make_shared<UserFlow>();
};

// What the listener and its connections share. Connections hold it, so it outlives the listener
// while a late reply still needs it.
struct EndpointCore {
  EndpointCore(EndpointOptions opts, std::string anchor, UniqueFd doorbell)
      : options(std::move(opts)), signatures(std::move(anchor)), wake(std::move(doorbell)) {}

  // Wakes the accepting thread: a slot has freed for a connection that waits, or the listener is
  // stopping. Wake-ups that come together are read as one.
  void ring() const {
    std::uint64_t one = 1;
    // A non-blocking eventfd only refuses a write when its counter is near 2^64.
    while (::write(wake.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  EndpointOptions options;
  // How a connection's peer is admitted: admitPeer, always, in the helper; a harness that drives a
  // connection from inside its own process puts a stand-in here to reach what follows admission.
  std::function<Result<AdmittedPeer>(int socketFd, const AdmissionRules& rules, SignatureCache& cache)> admit =
      admitPeer;
  SignatureCache signatures;
  RequirementCache requirements;
  std::optional<gid_t> clientGroup;  // none: the group did not exist, nobody is admitted
  const UniqueFd wake;

  std::mutex mutex;  // guards what follows
  std::size_t open = 0;
  std::size_t pending = 0;
  std::map<std::uint32_t, UserSlots> users;  // users with a connection started
  std::vector<UnixConnection*> ended;        // connections that have ended, to be let go
  std::size_t waiting = 0;                   // connections in the listener's waiting room
  bool stopping = false;
  // Told of connections closed unadmitted; set before the listener resumes.
  ListenerDelegate* delegate = nullptr;
};

}  // namespace pelio::platform::endpoint
