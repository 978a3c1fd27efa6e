// An authentication agent starter that starts nothing and records what it was asked, in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "PelioPlatform/client/TextAgent.h"

namespace pelio::testing {

// Writes "agent ready" and, when the session ends, "agent stopped" through record; with starts
// false it writes "no agent" and starts none, as without a terminal.
class RecordingAgentStarter final : public platform::AuthenticationAgentStarter {
 public:
  RecordingAgentStarter(std::function<void(std::string)> record, bool starts)
      : record_(std::move(record)), starts_(starts) {}

  std::unique_ptr<platform::AgentSession> start() override {
    if (!starts_) {
      record_("no agent");
      return nullptr;
    }
    record_("agent ready");
    return std::make_unique<Session>(record_);
  }

 private:
  struct Session final : platform::AgentSession {
    explicit Session(std::function<void(std::string)> record) : record(std::move(record)) {}
    ~Session() override { record("agent stopped"); }
    std::function<void(std::string)> record;
  };
  std::function<void(std::string)> record_;
  bool starts_;
};

}  // namespace pelio::testing
