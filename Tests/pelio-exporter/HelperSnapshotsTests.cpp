// One connection kept across snapshots, replaced when it broke.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>

#include "pelio-exporter/HelperSnapshots.h"

namespace pelio {
namespace {

const char* kDocument =
    R"([{"pid":7,"ppid":1,"name":"web","user":"alice","uid":1000,"path":"/usr/bin/web","cpu":0,"memory":10,)"
    R"("threads":1,"diskReadPerSec":0,"diskWritePerSec":0,"watts":0,"wakeupsPerSec":0,"isStopped":false,)"
    R"("started":0,"cpuTimeSeconds":1.5,"status":"Sleeping","noAccess":false,"isApp":false}])";

// Replies scripted per connection: each connection answers from its own list, then says it is closed.
struct Script {
  std::deque<std::deque<Result<std::optional<std::string>>>> connections;
  int made = 0;
  bool refuse = false;
};

class ScriptedConnection final : public SnapshotConnection {
 public:
  explicit ScriptedConnection(std::deque<Result<std::optional<std::string>>> replies) : replies_(std::move(replies)) {}
  Result<std::optional<std::string>> sampleProcesses(std::chrono::milliseconds) override {
    if (replies_.empty()) {
      open_ = false;
      return Error{EPIPE, "connection closed"};
    }
    Result<std::optional<std::string>> reply = std::move(replies_.front());
    replies_.pop_front();
    if (!reply.ok() && reply.error().code != ETIMEDOUT) open_ = false;
    return reply;
  }
  bool isOpen() const override { return open_; }

 private:
  std::deque<Result<std::optional<std::string>>> replies_;
  bool open_ = true;
};

ConnectToHelper connector(Script& script) {
  return [&script]() -> Result<std::unique_ptr<SnapshotConnection>> {
    if (script.refuse || script.connections.empty()) return Error{ECONNREFUSED, "nothing listens"};
    ++script.made;
    auto connection = std::make_unique<ScriptedConnection>(std::move(script.connections.front()));
    script.connections.pop_front();
    return std::unique_ptr<SnapshotConnection>(std::move(connection));
  };
}

using Reply = Result<std::optional<std::string>>;

TEST(HelperSnapshots, KeepsOneConnectionAcrossSnapshots) {
  Script script;
  script.connections.push_back({Reply(std::optional<std::string>(kDocument)), Reply(std::optional<std::string>(kDocument))});
  HelperSnapshots snapshots(connector(script), std::chrono::seconds(1));
  ASSERT_TRUE(snapshots.take().ok());
  Result<std::vector<ProcessRow>> rows = snapshots.take();
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ((*rows)[0].name, "web");
  EXPECT_EQ(script.made, 1);
}

TEST(HelperSnapshots, AConnectionClosedSinceTheLastSnapshotIsReplacedAndTheRequestMadeAgain) {
  Script script;
  // The helper restarted: the kept connection answers once, then is found closed.
  script.connections.push_back({Reply(std::optional<std::string>(kDocument))});
  script.connections.push_back({Reply(std::optional<std::string>(kDocument))});
  HelperSnapshots snapshots(connector(script), std::chrono::seconds(1));
  ASSERT_TRUE(snapshots.take().ok());
  Result<std::vector<ProcessRow>> rows = snapshots.take();
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(script.made, 2);
}

TEST(HelperSnapshots, AHelperThatIsGoneIsAnErrorAndIsTriedAgainNextTime) {
  Script script;
  script.refuse = true;
  HelperSnapshots snapshots(connector(script), std::chrono::seconds(1));
  Result<std::vector<ProcessRow>> rows = snapshots.take();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, ECONNREFUSED);
  EXPECT_EQ(rows.error().message, "nothing listens");
  script.refuse = false;
  script.connections.push_back({Reply(std::optional<std::string>(kDocument))});
  EXPECT_TRUE(snapshots.take().ok());
}

TEST(HelperSnapshots, ATimedOutRequestTakesItsConnectionWithItAndIsNotRepeated) {
  Script script;
  script.connections.push_back({Reply(std::optional<std::string>(kDocument)), Reply(Error{ETIMEDOUT, "timed out"})});
  script.connections.push_back({Reply(std::optional<std::string>(kDocument))});
  HelperSnapshots snapshots(connector(script), std::chrono::seconds(1));
  ASSERT_TRUE(snapshots.take().ok());
  Result<std::vector<ProcessRow>> late = snapshots.take();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, ETIMEDOUT);
  EXPECT_EQ(script.made, 1) << "a slow helper is not asked twice in one scrape";
  // Its late reply cannot be taken for the next request's: that one goes on a new connection.
  EXPECT_TRUE(snapshots.take().ok());
  EXPECT_EQ(script.made, 2);
}

TEST(HelperSnapshots, ADocumentThatCannotBeReadIsAnError) {
  Script script;
  script.connections.push_back({Reply(std::optional<std::string>("[{\"pid\":1}]")), Reply(std::optional<std::string>())});
  HelperSnapshots snapshots(connector(script), std::chrono::seconds(1));
  Result<std::vector<ProcessRow>> bad = snapshots.take();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("cannot be read"), std::string::npos) << bad.error().message;
  Result<std::vector<ProcessRow>> none = snapshots.take();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find("could not write"), std::string::npos);
}

}  // namespace
}  // namespace pelio
