// Takes snapshots from the helper, connecting again when the connection broke.
#include "pelio-exporter/HelperSnapshots.h"

#include <cerrno>

namespace pelio {
namespace {

class ClientConnection final : public SnapshotConnection {
 public:
  explicit ClientConnection(std::unique_ptr<HelperClient> client) : client_(std::move(client)) {}
  Result<std::optional<std::string>> sampleProcesses(std::chrono::milliseconds timeout) override {
    return client_->sampleProcesses(HelperClient::Timeout(timeout));
  }
  bool isOpen() const override { return client_->isOpen(); }

 private:
  std::unique_ptr<HelperClient> client_;
};

}  // namespace

ConnectToHelper helperClientConnector(ConnectOptions options) {
  return [options]() -> Result<std::unique_ptr<SnapshotConnection>> {
    Result<std::unique_ptr<HelperClient>> client = HelperClient::connect(options);
    if (!client.ok()) return client.error();
    return std::unique_ptr<SnapshotConnection>(std::make_unique<ClientConnection>(std::move(*client)));
  };
}

HelperSnapshots::HelperSnapshots(ConnectToHelper connect, std::chrono::milliseconds timeout)
    : connect_(std::move(connect)), timeout_(timeout) {}

Result<std::string> HelperSnapshots::request() {
  if (!connection_ || !connection_->isOpen()) {
    connection_.reset();
    Result<std::unique_ptr<SnapshotConnection>> made = connect_();
    // The library's error names the helper and the socket already.
    if (!made.ok()) return made.error();
    connection_ = std::move(*made);
    ++connections_;
  }
  Result<std::optional<std::string>> json = connection_->sampleProcesses(timeout_);
  if (!json.ok()) {
    // A late reply to a request that timed out must not be taken for the next one's: the
    // connection goes with the request.
    if (json.error().code == ETIMEDOUT || !connection_->isOpen()) connection_.reset();
    return json.error();
  }
  if (!json->has_value()) return Error{EIO, "the helper could not write the snapshot"};
  return std::move(**json);
}

std::size_t HelperSnapshots::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

Result<std::vector<ProcessRow>> HelperSnapshots::take() {
  std::lock_guard lock(mutex_);
  const bool reused = connection_ && connection_->isOpen();
  Result<std::string> json = request();
  // A kept connection may have been closed by the helper since the last scrape (a restart, an
  // idle connection cut): one more try on a new connection, which tells a helper that is gone.
  if (!json.ok() && reused && !connection_ && json.error().code != ETIMEDOUT) json = request();
  if (!json.ok()) return json.error();
  Result<std::vector<ProcessRow>> rows = JSONDecoder().decodeSnapshot(*json);
  if (!rows.ok()) return Error{EPROTO, "the helper's snapshot cannot be read: " + rows.error().message};
  return rows;
}

}  // namespace pelio
