// The road of every request of an admitted connection: hold the target, decide, ask when told to,
// act through the Helper, and reply once through the dispatcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "PelioHelper/Helper.h"
#include "PelioPlatform/AuditLog.h"
#include "PelioPlatform/Authority.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/SystemCalls.h"

namespace pelio {

struct PipelineOptions {
  // How long a control request may wait for the authority, a person typing a password included.
  std::chrono::milliseconds interactiveTimeout{std::chrono::minutes(2)};
  // How long a snapshot may wait to learn whether it shows every process's usage.
  std::chrono::milliseconds snapshotTimeout{std::chrono::seconds(5)};
  // How long the answer on every process's usage holds for a connection.
  std::chrono::milliseconds snapshotDecisionLifetime{std::chrono::seconds(5)};
  // Requests of one connection waiting for the authority at once; past it a request is refused
  // (a snapshot shows only the peer's own usage).
  std::size_t maxPendingChecks = 4;
};

// Opens one session per admitted connection. The rules are decide's (RequestPolicy.h); the target
// of a signal or priority is held by a pidfd from before the decision until the act. Every control
// request is recorded with its decision and reply; snapshots and versions are not.
class RequestPipeline final : public platform::RequestSink {
 public:
  // Nothing is owned; all must outlive every session. A null authority refuses every question,
  // a null audit log records nothing.
  RequestPipeline(Helper& helper, platform::SystemCalls& systemCalls, platform::Authority* authority,
                  platform::AuditLog* audit, PipelineOptions options = {});

  std::unique_ptr<platform::RequestSession> openSession(const platform::ConnectionPeer& peer) override;

  struct Context {
    Helper& helper;
    platform::SystemCalls& systemCalls;
    platform::Authority* authority;
    platform::AuditLog* audit;
    PipelineOptions options;
  };

 private:
  Context context_;
};

}  // namespace pelio
