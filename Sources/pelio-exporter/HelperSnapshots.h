// Snapshots from the helper over one connection kept across scrapes, connected again when it fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PelioClient/HelperClient.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/Result.h"

namespace pelio {

// A connection to the helper, made on demand. Only one request is made at a time.
class SnapshotConnection {
 public:
  virtual ~SnapshotConnection() = default;
  // The snapshot's JSON, or an error; isOpen() false afterwards when the connection broke.
  virtual Result<std::optional<std::string>> sampleProcesses(std::chrono::milliseconds timeout) = 0;
  virtual bool isOpen() const = 0;
};

// Makes a new connection, or says why it could not.
using ConnectToHelper = std::function<Result<std::unique_ptr<SnapshotConnection>>()>;

// The HelperClient behind SnapshotConnection, connecting with the options.
ConnectToHelper helperClientConnector(ConnectOptions options);

class HelperSnapshots {
 public:
  HelperSnapshots(ConnectToHelper connect, std::chrono::milliseconds timeout);

  // The rows of one snapshot. A connection that turns out closed (the helper restarted, or closed
  // it while idle) is replaced and the request made once more on the new one; an error when
  // the helper cannot be reached, the request times out, or the document cannot be read.
  Result<std::vector<ProcessRow>> take();

  // How many connections were made so far.
  std::size_t connections();

 private:
  Result<std::string> request();

  ConnectToHelper connect_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::unique_ptr<SnapshotConnection> connection_;
  std::size_t connections_ = 0;
};

}  // namespace pelio
