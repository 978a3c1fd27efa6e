// Speaks the helper's framed protocol from the client's side: handshake, pending requests, reader thread.
#include "PelioClient/HelperClient.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "PelioBuildConfig.h"
#include "PelioPlatform/client/ClientGroup.h"
#include "PelioPlatform/client/ClientSocket.h"
#include "PelioPlatform/client/OwnExecutable.h"
#include "PelioShared/SignatureClaim.h"
#include "PelioShared/WireProtocol.h"
#include "PelioShared/Requests.h"

namespace pelio {
namespace {

// Large enough that a megabyte snapshot arrives in a handful of reads.
constexpr std::size_t kReceiveChunkBytes = 256 * 1024;

std::string hex(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xf];
}

// The helper closed the connection (or it broke under the client): a new one may follow. Not a
// protocol fault, a timeout or the client's own closing.
bool helperClosed(const Error& error) { return error.code == ECONNRESET || error.code == EPIPE; }

// What the reader does with the reply to one request.
struct Pending {
  FrameType replyType;
  // A control request acts on the system: once sent it is never sent again, and a connection
  // that ends before its reply leaves the caller not knowing whether it was carried out.
  bool acts = false;
  // Parses the payload and hands the reply over; when the payload is malformed it hands nothing
  // over and gives the error, so the connection can be closed before the caller hears of it.
  std::function<std::optional<Error>(std::string&& payload)> onReply;
  std::function<void(const Error& error)> onError;
};

// parse takes the payload as a view, or whole (a snapshot's document keeps its bytes).
template <typename T, typename Payload>
Pending makePending(FrameType replyType, bool acts, Result<T> (*parse)(Payload), std::function<void(Result<T>)> reply) {
  auto shared = std::make_shared<std::function<void(Result<T>)>>(std::move(reply));
  return Pending{
      replyType,
      acts,
      [shared, parse, replyType](std::string&& payload) -> std::optional<Error> {
        Result<T> parsed = parse(std::move(payload));
        if (!parsed) {
          return Error{EPROTO, "the helper sent a malformed reply (type " + hex(static_cast<std::uint8_t>(replyType)) +
                                   "): " + parsed.error().message};
        }
        (*shared)(std::move(parsed));
        return std::nullopt;
      },
      [shared](const Error& error) { (*shared)(error); }};
}

}  // namespace

Status checkHelperOwner(std::uint32_t peerUid) {
  if (peerUid == 0) return success();
  return Status::failure("the helper's socket is owned by uid " + std::to_string(peerUid) +
                             ", not root; refusing to talk to it",
                         EPERM);
}

class Connection {
 public:
  Connection(std::unique_ptr<platform::ClientSocket> socket, FrameDecoder decoder)
      : socket_(std::move(socket)), decoder_(std::move(decoder)) {}

  void start() { reader_ = std::thread([this] { readReplies(); }); }

  ~Connection() {
    {
      std::lock_guard lock(stateMutex_);
      closing_ = true;
    }
    // Wakes the reader, which then fails whatever is still pending.
    socket_->shutdown();
    assert(std::this_thread::get_id() != reader_.get_id() && "a reply callback destroyed its own client");
    if (reader_.joinable()) reader_.join();
  }

  template <typename MakeFrame>
  void submit(MakeFrame makeFrame, Pending pending) {
    std::uint64_t id = 0;
    std::optional<Error> refused;
    {
      std::lock_guard lock(stateMutex_);
      if (closed_) {
        refused = closeError_;
      } else {
        id = nextId_++;
        pending_.emplace(id, std::move(pending));
      }
    }
    if (refused) {
      pending.onError(*refused);
      return;
    }
    std::string bytes = encodeFrame(makeFrame(id));
    Status sent = success();
    {
      // One writer at a time, so the frames of concurrent requests never interleave.
      std::lock_guard lock(writeMutex_);
      sent = socket_->sendAll(bytes);
    }
    // A partial write leaves the stream unusable: end the connection, failing this request too.
    if (!sent) fail(Error{sent.error().code, "the connection to the helper failed: " + sent.error().message});
  }

  bool onReaderThread() const { return std::this_thread::get_id() == reader_.get_id(); }

  bool isOpen() const {
    std::lock_guard lock(stateMutex_);
    return !closed_;
  }

  // True once the helper has closed the connection (one left idle, or every one as it stops for a
  // restart), or it broke under the client: a new connection may take its place. False after a
  // protocol fault, which a new connection would likely meet again.
  bool closedByHelper() const {
    std::lock_guard lock(stateMutex_);
    return closed_ && helperClosed(closeError_);
  }

  // True once the reader has ended: the connection can be let go from any other thread.
  bool finished() const {
    std::lock_guard lock(stateMutex_);
    return closed_ && readerDone_;
  }

 private:
  void readReplies() {
    readUntilClosed();
    std::lock_guard lock(stateMutex_);
    readerDone_ = true;
  }

  void readUntilClosed() {
    for (;;) {
      // Frames that arrived with the challenge are already in the decoder.
      while (std::optional<Frame> frame = decoder_.next()) {
        if (!dispatch(std::move(*frame))) return;
      }
      if (decoder_.failed()) {
        fail(Error{EPROTO, "the helper sent a malformed frame (" + std::string(describe(decoder_.failure())) + ")"});
        return;
      }
      // Into the decoder's own room: a large reply's payload arrives in place, in a buffer of its
      // known length, and is handed over without a copy.
      Result<std::size_t> got = socket_->receive(decoder_.space(kReceiveChunkBytes), std::nullopt);
      if (!got) {
        fail(Error{got.error().code, "the connection to the helper failed: " + got.error().message});
        return;
      }
      if (*got == 0) {
        bool closing;
        {
          std::lock_guard lock(stateMutex_);
          closing = closing_;
        }
        if (closing) {
          fail(Error{ECANCELED, "the client closed its connection to the helper before the reply"});
        } else if (decoder_.idle()) {
          fail(Error{ECONNRESET, "the helper closed the connection before replying"});
        } else {
          fail(Error{ECONNRESET, "the helper closed the connection in the middle of a reply"});
        }
        return;
      }
      decoder_.commit(*got);
    }
  }

  // Hands one frame to the request it answers; false when the frame ends the connection.
  bool dispatch(Frame&& frame) {
    std::optional<Pending> pending;
    {
      std::lock_guard lock(stateMutex_);
      auto found = pending_.find(frame.requestId);
      if (found != pending_.end() && found->second.replyType == frame.type) {
        pending = std::move(found->second);
        pending_.erase(found);
      }
    }
    if (!pending) {
      // A reply to nothing, or of the wrong kind: the two sides no longer agree on the stream.
      fail(Error{EPROTO, "the helper sent an unexpected frame (type " + hex(static_cast<std::uint8_t>(frame.type)) +
                             ", id " + std::to_string(frame.requestId) + ")"});
      return false;
    }
    if (std::optional<Error> malformed = pending->onReply(std::move(frame.payload))) {
      fail(*malformed);
      pending->onError(*malformed);
      return false;
    }
    return true;
  }

  // Closes the connection once, keeping the first reason, and fails every pending request with it.
  void fail(const Error& error) {
    std::map<std::uint64_t, Pending> orphans;
    Error reason;
    {
      std::lock_guard lock(stateMutex_);
      if (!closed_) {
        closed_ = true;
        closeError_ = error;
      }
      reason = closeError_;
      orphans.swap(pending_);
    }
    socket_->shutdown();
    // Outside the lock: a callback may make a new request, which then fails at once or goes on a
    // new connection.
    for (auto& [id, pending] : orphans) {
      if (pending.acts && helperClosed(reason)) {
        pending.onError(Error{reason.code, reason.message + "; it may have been carried out, and was not sent again"});
      } else {
        pending.onError(reason);
      }
    }
  }

  std::unique_ptr<platform::ClientSocket> socket_;
  // Touched only by the reader thread once it runs.
  FrameDecoder decoder_;
  std::thread reader_;

  mutable std::mutex stateMutex_;
  bool closed_ = false;
  bool closing_ = false;
  bool readerDone_ = false;
  Error closeError_;
  // Request id 0 belongs to the handshake.
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Pending> pending_;

  std::mutex writeMutex_;
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the helper's challenge, leaving any bytes after it in decoder. The error explains why
// the helper could not be used.
Result<std::string> awaitChallenge(platform::ClientSocket& socket, FrameDecoder& decoder,
                                   std::chrono::milliseconds timeout) {
  char buffer[4096];
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<Frame> frame = decoder.next()) {
      if (frame->type != FrameType::challenge || frame->requestId != 0) {
        return Error{EPROTO, "the helper sent an unexpected frame (type " + hex(static_cast<std::uint8_t>(frame->type)) +
                                 ") instead of its challenge"};
      }
      Result<std::string> nonce = parseNonce(frame->payload);
      if (!nonce) return Error{EPROTO, "the helper sent a malformed challenge: " + nonce.error().message};
      return nonce;
    }
    if (decoder.failed()) {
      return Error{EPROTO, "the helper sent a malformed frame (" + std::string(describe(decoder.failure())) + ")"};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    Result<std::size_t> got = socket.receive(buffer, left);
    if (!got) {
      if (got.error().code == ETIMEDOUT) {
        return Error{ETIMEDOUT, "the helper did not admit this client within " + std::to_string(timeout.count()) + " ms"};
      }
      return Error{got.error().code, "the connection to the helper failed during admission: " + got.error().message};
    }
    if (*got == 0) {
      // What this process can tell of itself: its group, and whether its file carries a signature
      // block naming the client's identifier. Whether that signature is valid and by the maker it
      // cannot judge without the helper's trust anchor, so that is named as what is left.
      if (auto problem = platform::clientGroupProblem(PELIO_CLIENT_GROUP)) {
        return Error{ECONNRESET, "the helper refused this client: " + *problem};
      }
      if (auto own = platform::readOwnExecutableTail(kSignatureClaimTailBytes)) {
        const SignatureClaim claim = readSignatureClaim(own->bytes, own->fileSize);
        std::string problem = signatureClaimProblem(claim, HelperConstants::bundleIdentifier);
        if (!problem.empty()) return Error{ECONNRESET, "the helper refused this client: " + problem};
      }
      return Error{ECONNRESET,
                   "the helper refused this client: its executable is not signed, is signed by another identity "
                   "than the helper admits, or is not the file it runs (the helper's audit trail names which)"};
    }
    decoder.feed(std::string_view(buffer, *got));
  }
}

Result<std::shared_ptr<Connection>> openConnection(const ConnectOptions& options) {
  const std::string path = options.socketPath.empty() ? defaultSocketPath() : options.socketPath;
  auto socket = platform::connectClientSocket(path);
  if (!socket) return Error{socket.error().code, "cannot reach the helper: " + socket.error().message};

  // Anyone can bind a socket where the helper is expected when its directory is writable; only a
  // helper run by root gets our requests. Not even one of our own user: a program of that user
  // could listen there and relay what it likes through us.
  auto peer = (*socket)->peerCredentials();
  if (!peer) return Error{peer.error().code, "cannot tell who runs the helper: " + peer.error().message};
  Status owner = checkHelperOwner(peer->uid);
  if (!owner) return owner.error();

  FrameDecoder decoder(kMaxReplyFrameBytes);
  Result<std::string> nonce = awaitChallenge(**socket, decoder, options.handshakeTimeout);
  if (!nonce) return nonce.error();
  Status answered = (*socket)->sendAll(encodeFrame(makeChallengeResponse(*nonce)));
  if (!answered) {
    return Error{answered.error().code, "the connection to the helper failed during admission: " + answered.error().message};
  }

  auto connection = std::make_shared<Connection>(std::move(*socket), std::move(decoder));
  connection->start();
  return connection;
}


}  // namespace

// The client's connections, one at a time: when the helper has closed the current one (as it does
// with a connection left idle, and with every one when it stops for a restart), the next request
// opens another, with the handshake again. A request that changes nothing (a snapshot, the
// version) is sent once more on a new connection when the one it went on closed before its reply.
class HelperClient::Impl {
 public:
  Impl(ConnectOptions options, std::shared_ptr<Connection> first) : options_(std::move(options)), current_(std::move(first)) {}

  ~Impl() {
    std::shared_ptr<Connection> current;
    std::vector<std::shared_ptr<Connection>> retired;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      current.swap(current_);
      retired.swap(retired_);
    }
    // Outside the lock: their readers fail what is pending, and a retry asks for a connection.
  }

  // The connection to send on: the current one, or a new one in place of one the helper closed;
  // an error when that cannot be opened (the next request tries again).
  Result<std::shared_ptr<Connection>> connection() {
    std::lock_guard lock(mutex_);
    if (stopping_) return Error{ECANCELED, "the client closed its connection to the helper before the reply"};
    if (current_->isOpen() || !current_->closedByHelper()) return current_;
    auto fresh = openConnection(options_);
    if (!fresh) return Error{fresh.error().code, "cannot reconnect to the helper: " + fresh.error().message};
    retired_.push_back(std::move(current_));
    current_ = std::move(*fresh);
    // Connections whose reader has ended go, but never from their own reader's thread.
    std::erase_if(retired_, [](const std::shared_ptr<Connection>& old) { return old->finished() && !old->onReaderThread(); });
    return current_;
  }

  // Sends on the current connection, or on a new one in its place. A request that does not act
  // is sent once more, on a new connection, if the helper closes the first before replying: so a
  // restart of the helper costs a snapshot no more than a new handshake. Only once, so a helper
  // that closes every connection cannot keep the caller waiting for ever.
  template <typename MakeFrame>
  void submit(MakeFrame makeFrame, Pending pending) {
    if (!pending.acts) {
      Pending again = pending;
      pending.onError = [this, makeFrame, again](const Error& error) {
        if (!helperClosed(error)) return again.onError(error);
        submitOnce(makeFrame, again);
      };
    }
    submitOnce(std::move(makeFrame), std::move(pending));
  }

  bool onReaderThread() {
    std::lock_guard lock(mutex_);
    return current_ && current_->onReaderThread();
  }

  bool isOpen() {
    std::lock_guard lock(mutex_);
    return current_ && current_->isOpen();
  }

 private:
  template <typename MakeFrame>
  void submitOnce(MakeFrame makeFrame, Pending pending) {
    auto target = connection();
    if (!target) return pending.onError(target.error());
    (*target)->submit(std::move(makeFrame), std::move(pending));
  }

  const ConnectOptions options_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::shared_ptr<Connection> current_;
  // Connections replaced while their reader may still be running a callback.
  std::vector<std::shared_ptr<Connection>> retired_;
};

namespace {

template <typename T>
struct Waiter {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<T>> result;
};

template <typename T, typename Start>
Result<T> waitFor(HelperClient::Impl& impl, HelperClient::Timeout timeout, Start start) {
  if (impl.onReaderThread()) {
    return Error{EDEADLK, "a blocking request from a reply callback would wait for itself"};
  }
  auto waiter = std::make_shared<Waiter<T>>();
  start([waiter](Result<T> reply) {
    std::lock_guard lock(waiter->mutex);
    waiter->result.emplace(std::move(reply));
    waiter->ready.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  auto arrived = [&] { return waiter->result.has_value(); };
  if (timeout) {
    if (!waiter->ready.wait_for(lock, *timeout, arrived)) {
      return Error{ETIMEDOUT, "no reply from the helper within " + std::to_string(timeout->count()) + " ms"};
    }
  } else {
    waiter->ready.wait(lock, arrived);
  }
  return std::move(*waiter->result);
}

// What each reply frame carries, and how it is read.
template <FrameType>
struct ReplyOf;
template <>
struct ReplyOf<FrameType::snapshotReply> {
  using Type = std::optional<std::string>;
  // The payload whole: the document keeps its bytes.
  static constexpr auto parse = takeSnapshotReply;
};
template <>
struct ReplyOf<FrameType::codeReply> {
  using Type = ReplyCode;
  static constexpr auto parse = parseCodeReply;
};
template <>
struct ReplyOf<FrameType::versionReply> {
  using Type = std::string;
  static constexpr auto parse = parseVersionReply;
};

// Sends the request, its frame and the reply it waits for as the request table says.
template <typename R, typename Callback>
void sendRequest(HelperClient::Impl& impl, R values, Callback reply) {
  constexpr FrameType replyType = requestInfo<R>().reply;
  using Reply = ReplyOf<replyType>;
  impl.submit([values = std::move(values)](std::uint64_t id) { return encodeRequest(id, Request(values)); },
              makePending<typename Reply::Type>(replyType, requestInfo<R>().control, Reply::parse, std::move(reply)));
}

}  // namespace

Result<std::unique_ptr<HelperClient>> HelperClient::connect(const ConnectOptions& options) {
  auto first = openConnection(options);
  if (!first) return first.error();
  return std::unique_ptr<HelperClient>(new HelperClient(std::make_unique<Impl>(options, std::move(*first))));
}

HelperClient::HelperClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HelperClient::~HelperClient() = default;

bool HelperClient::isOpen() const { return impl_->isOpen(); }

void HelperClient::sampleProcesses(SnapshotReply reply) {
  sendRequest(*impl_, SampleProcessesRequest{}, std::move(reply));
}

void HelperClient::sendSignal(WireSignal signal, std::int32_t pid, CodeReply reply) {
  sendRequest(*impl_, SignalRequest{wireNumber(signal), pid}, std::move(reply));
}

void HelperClient::setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) {
  sendRequest(*impl_, PriorityRequest{priority, pid}, std::move(reply));
}

void HelperClient::setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) {
  sendRequest(*impl_, LaunchDaemonRequest{std::move(label), enabled}, std::move(reply));
}

void HelperClient::flushDNS(CodeReply reply) { sendRequest(*impl_, FlushDNSRequest{}, std::move(reply)); }

void HelperClient::version(VersionReply reply) { sendRequest(*impl_, VersionRequest{}, std::move(reply)); }

Result<std::optional<std::string>> HelperClient::sampleProcesses(Timeout timeout) {
  return waitFor<std::optional<std::string>>(*impl_, timeout, [this](SnapshotReply reply) { sampleProcesses(std::move(reply)); });
}

Result<ReplyCode> HelperClient::sendSignal(WireSignal signal, std::int32_t pid, Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout, [&](CodeReply reply) { sendSignal(signal, pid, std::move(reply)); });
}

Result<ReplyCode> HelperClient::setPriority(std::int32_t priority, std::int32_t pid, Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout, [&](CodeReply reply) { setPriority(priority, pid, std::move(reply)); });
}

Result<ReplyCode> HelperClient::setLaunchDaemon(std::optional<std::string> label, bool enabled, Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout,
                            [&](CodeReply reply) { setLaunchDaemon(std::move(label), enabled, std::move(reply)); });
}

Result<ReplyCode> HelperClient::flushDNS(Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout, [this](CodeReply reply) { flushDNS(std::move(reply)); });
}

Result<std::string> HelperClient::version(Timeout timeout) {
  return waitFor<std::string>(*impl_, timeout, [this](VersionReply reply) { version(std::move(reply)); });
}

}  // namespace pelio
