// The client's connection to the helper: the handshake and the six requests, with callbacks or blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PelioShared/HelperProtocol.h"
#include "PelioShared/Result.h"
#include "PelioShared/WireSignal.h"

namespace pelio {

struct ConnectOptions {
  // Where the helper listens; empty means defaultSocketPath().
  std::string socketPath;
  // How long to wait for the helper to admit this client and send its challenge.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // False (the default): a reader thread receives every reply. True: no thread until the first
  // request with a callback, which first waits for a blocking request under way to end; until
  // then each blocking request reads its own reply on the thread that made it, one blocking
  // request at a time (the others wait their turn, within their timeouts), and a connection the
  // helper closed is noticed when the next request is made. For a program that makes a request or
  // two and exits, to which a thread costs more than the rest of its start.
  bool readOnCallingThread = false;
};

// Accepts only a helper run by root. Otherwise an error with EPERM naming the uid: anyone else, the
// caller's own user included, could be impersonating the helper.
Status checkHelperOwner(std::uint32_t peerUid);

// One connection to the helper at a time. Requests may be made from any number of threads at once;
// each reply callback runs exactly once, on the connection's reader thread, with the reply or with
// an error when the connection closes or fails first (see ConnectOptions::readOnCallingThread). A callback must not make a blocking request
// on the same client, nor destroy it.
// The helper closes a connection left idle (and one of a user holding many, to make room for
// others), and every connection when it stops, as it does when it is upgraded or restarted. Once
// the helper has closed a connection, the next request connects anew with the same options and
// the handshake again. A snapshot or version request whose connection the helper closed before
// the reply is sent once more on a new connection, as it changes nothing. A control request
// (signal, priority, daemon, DNS) is never sent twice: when its connection closes before the
// reply it fails with ECONNRESET, saying it may have been carried out, and the caller decides.
// After a protocol fault (EPROTO) the client stays closed and later requests fail at once.
class HelperClient {
 public:
  using SnapshotReply = std::function<void(Result<std::optional<std::string>> json)>;
  using CodeReply = std::function<void(Result<ReplyCode> code)>;
  using VersionReply = std::function<void(Result<std::string> version)>;
  // No limit, the default: a snapshot can take a while.
  using Timeout = std::optional<std::chrono::milliseconds>;

  // Connects, checks that root runs the helper and answers its challenge. An error when nothing listens,
  // the owner is not trusted, the helper closes the connection during admission (an unsigned or
  // refused client), or no challenge comes within the handshake timeout.
  static Result<std::unique_ptr<HelperClient>> connect(const ConnectOptions& options);

  // Closes the connection, fails every pending callback with an error and joins the reader thread.
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // The snapshot's JSON bytes, or nullopt when the helper could not write the snapshot.
  void sampleProcesses(SnapshotReply reply);
  // The signal goes by its wire number (WireSignal documents the numbering); the helper sends this
  // machine's signal of that name.
  void sendSignal(WireSignal signal, std::int32_t pid, CodeReply reply);
  void setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply);
  // A nullopt label goes as no string at all.
  void setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply);
  void flushDNS(CodeReply reply);
  void version(VersionReply reply);

  // Blocking forms: the reply, or an error when the connection fails first or (with a timeout) the
  // reply does not come in time (code ETIMEDOUT; the request stays pending and its late reply is
  // dropped). Called from a reply callback they fail at once with EDEADLK.
  Result<std::optional<std::string>> sampleProcesses(Timeout timeout = std::nullopt);
  Result<ReplyCode> sendSignal(WireSignal signal, std::int32_t pid, Timeout timeout = std::nullopt);
  Result<ReplyCode> setPriority(std::int32_t priority, std::int32_t pid, Timeout timeout = std::nullopt);
  Result<ReplyCode> setLaunchDaemon(std::optional<std::string> label, bool enabled, Timeout timeout = std::nullopt);
  Result<ReplyCode> flushDNS(Timeout timeout = std::nullopt);
  Result<std::string> version(Timeout timeout = std::nullopt);

  // False once the connection has closed or failed. When the helper closed it, the next request
  // opens a new one (and this is true again); after a protocol fault later requests fail at once.
  bool isOpen() const;

  class Impl;

 private:
  explicit HelperClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelio
