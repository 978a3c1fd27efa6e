// The admission steps of every connection, and the record of a refused one.
#include "PelioHelper/HelperAdmission.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "Fakes/RecordingAuditLog.h"
#include "PelioShared/HelperProtocol.h"

namespace pelio {
namespace {

// Records the admission calls in order.
class RecordingConnection final : public platform::Connection {
 public:
  struct Requirement {
    std::string text;
    friend bool operator==(const Requirement&, const Requirement&) = default;
  };
  struct Sink {
    platform::RequestSink* sink;
    friend bool operator==(const Sink&, const Sink&) = default;
  };
  struct Resumed {
    friend bool operator==(const Resumed&, const Resumed&) = default;
  };
  using Step = std::variant<Requirement, Sink, Resumed>;

  void setCodeSigningRequirement(std::string_view requirement) override {
    steps.push_back(Requirement{std::string(requirement)});
  }
  void setRequestSink(platform::RequestSink* sink) override { steps.push_back(Sink{sink}); }
  void resume() override { steps.push_back(Resumed{}); }

  std::vector<Step> steps;
};

class IdleListener final : public platform::Listener {
 public:
  void setDelegate(platform::ListenerDelegate*) override { ADD_FAILURE() << "admission touched the listener"; }
  void resume() override { ADD_FAILURE() << "admission touched the listener"; }
  [[noreturn]] void run() override { std::abort(); }
};

class NoSink final : public platform::RequestSink {
 public:
  std::unique_ptr<platform::RequestSession> openSession(const platform::ConnectionPeer&) override {
    ADD_FAILURE() << "admission opened a session";
    return nullptr;
  }
};

TEST(HelperAdmissionTest, BindsTheRequirementHandsRequestsToTheSinkThenResumes) {
  NoSink sink;
  HelperAdmission admission(sink, nullptr);
  IdleListener listener;
  // Two connections, as from two clients: both get the same sink and the same steps.
  for (int i = 0; i < 2; ++i) {
    RecordingConnection connection;
    EXPECT_TRUE(admission.shouldAcceptNewConnection(listener, connection));
    const std::vector<RecordingConnection::Step> expected = {
        RecordingConnection::Requirement{std::string(HelperConstants::clientRequirement)},
        RecordingConnection::Sink{&sink},
        RecordingConnection::Resumed{},
    };
    EXPECT_EQ(connection.steps, expected);
  }
}

TEST(HelperAdmissionTest, ARefusedConnectionIsRecordedWithItsReason) {
  NoSink sink;
  RecordingAuditLog audit;
  HelperAdmission(sink, &audit).connectionRefused({{99, 5151, 0}, "/tmp/x", "no signature"});
  HelperAdmission(sink, nullptr).connectionRefused({{98, 5151, 0}, "/tmp/y", "recorded nowhere"});
  const auto entries = audit.entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PEER_PID", "99"}, {"PEER_UID", "5151"},     {"PEER_EXE", "/tmp/x"},
      {"REQUEST", "admission"}, {"DECISION", "refused"}, {"REASON", "no signature"}};
  EXPECT_EQ(entries[0].fields, expected);
  EXPECT_EQ(entries[0].message, "connection of pid 99 uid 5151 refused: no signature");
}

}  // namespace
}  // namespace pelio
