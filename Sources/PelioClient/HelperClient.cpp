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
#include "PelioPlatform/client/Memory.h"
#include "PelioPlatform/client/OwnExecutable.h"
#include "PelioShared/SignatureClaim.h"
#include "PelioShared/WireProtocol.h"
#include "PelioShared/Requests.h"

namespace pelio {
namespace {

// The room for small replies and the start of a large one, whose payload then gets a buffer of
// its own length: small enough to come from the heap, not a mapping of its own.
constexpr std::size_t kReceiveChunkBytes = 64 * 1024;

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

// What one step of reading a connection gave.
enum class ReadStep {
  progress,  // bytes arrived, or frames were handed over
  ended,     // the connection closed or failed, and its pending requests failed with it
  timedOut,  // nothing arrived in time
};

class Connection {
 public:
  Connection(std::unique_ptr<platform::ClientSocket> socket, FrameDecoder decoder)
      : socket_(std::move(socket)), decoder_(std::move(decoder)) {}

  // Starts the reader thread (once). Until then, replies are read by readSome on the caller's
  // thread, never by two threads at once.
  void start() {
    {
      std::lock_guard lock(stateMutex_);
      if (threaded_) return;
      threaded_ = true;
    }
    reader_ = std::thread([this] { readReplies(); });
  }

  ~Connection() {
    bool threaded;
    {
      std::lock_guard lock(stateMutex_);
      closing_ = true;
      threaded = threaded_;
    }
    // Wakes the reader, which then fails whatever is still pending.
    socket_->shutdown();
    if (!threaded) {
      fail(Error{ECANCELED, "the client closed its connection to the helper before the reply"});
      return;
    }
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

  // True once no reader runs or will: the connection can be let go from any other thread.
  bool finished() const {
    std::lock_guard lock(stateMutex_);
    return closed_ && (readerDone_ || !threaded_);
  }

  // Hands over the whole frames already buffered or, when there are none, receives what arrives
  // (waiting at most timeout, when given) and hands over the frames it completes. Only the reader
  // thread calls it once that runs.
  ReadStep readSome(std::optional<std::chrono::milliseconds> timeout) {
    // Frames that arrived with the challenge, or behind the last one handed over.
    std::optional<std::size_t> handed = handOverBuffered();
    if (!handed) return ReadStep::ended;
    if (*handed > 0) return ReadStep::progress;
    // Into the decoder's own room: a large reply's payload arrives in place, in a buffer of its
    // known length, and is handed over without a copy.
    Result<std::size_t> got = socket_->receive(decoder_.space(kReceiveChunkBytes), timeout);
    if (!got) {
      if (timeout && got.error().code == ETIMEDOUT) return ReadStep::timedOut;
      fail(Error{got.error().code, "the connection to the helper failed: " + got.error().message});
      return ReadStep::ended;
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
      return ReadStep::ended;
    }
    decoder_.commit(*got);
    return handOverBuffered() ? ReadStep::progress : ReadStep::ended;
  }

 private:
  void readReplies() {
    while (readSome(std::nullopt) == ReadStep::progress) {
    }
    std::lock_guard lock(stateMutex_);
    readerDone_ = true;
  }

  // Dispatches every whole frame buffered and gives how many; none when the connection ended.
  std::optional<std::size_t> handOverBuffered() {
    std::size_t handed = 0;
    while (std::optional<Frame> frame = decoder_.next()) {
      if (!dispatch(std::move(*frame))) return std::nullopt;
      ++handed;
    }
    if (decoder_.failed()) {
      fail(Error{EPROTO, "the helper sent a malformed frame (" + std::string(describe(decoder_.failure())) + ")"});
      return std::nullopt;
    }
    return handed;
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
  bool threaded_ = false;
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
  // A snapshot's payload is megabytes, all of it written by the receive: its pages at once.
  decoder.prepareRoomWith(platform::prefaultForWriting);
  Result<std::string> nonce = awaitChallenge(**socket, decoder, options.handshakeTimeout);
  if (!nonce) return nonce.error();
  Status answered = (*socket)->sendAll(encodeFrame(makeChallengeResponse(*nonce)));
  if (!answered) {
    return Error{answered.error().code, "the connection to the helper failed during admission: " + answered.error().message};
  }

  return std::make_shared<Connection>(std::move(*socket), std::move(decoder));
}


}  // namespace

// The client's connections, one at a time: when the helper has closed the current one (as it does
// with a connection left idle, and with every one when it stops for a restart), the next request
// opens another, with the handshake again. A request that changes nothing (a snapshot, the
// version) is sent once more on a new connection when the one it went on closed before its reply.
class HelperClient::Impl {
 public:
  Impl(ConnectOptions options, std::shared_ptr<Connection> first)
      : options_(std::move(options)), threaded_(!options_.readOnCallingThread), current_(std::move(first)) {
    if (threaded_) current_->start();
  }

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
    if (threaded_) (*fresh)->start();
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

  // Whether a reader thread receives the replies; else a blocking request reads its own.
  bool threaded() {
    std::lock_guard lock(mutex_);
    return threaded_;
  }

  // Starts the reader thread, once a blocking request reading its reply on its own thread (when
  // one is under way) has it: from then on every reply, and every callback, is the reader's.
  void startReaderThread() {
    std::unique_lock lock(mutex_);
    if (threaded_) return;
    readerFree_.wait(lock, [this] { return !callerReading_; });
    threaded_ = true;
    if (current_) current_->start();
  }

  // Without a reader thread, one blocking request at a time reads replies: the turn to, waited for
  // until the deadline (when given). False when the deadline passed first, or a reader thread has
  // started meanwhile (which then reads every reply).
  bool takeReadingTurn(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto free = [this] { return !callerReading_ || threaded_; };
    if (deadline) {
      if (!readerFree_.wait_until(lock, *deadline, free)) return false;
    } else {
      readerFree_.wait(lock, free);
    }
    if (threaded_) return false;
    callerReading_ = true;
    return true;
  }

  void endReadingTurn() {
    {
      std::lock_guard lock(mutex_);
      callerReading_ = false;
    }
    readerFree_.notify_all();
  }

  // Reads replies on the calling thread, which has the reading turn, until done() (made true by
  // the reply being waited for, or its error) or, when given, the deadline; false at the deadline.
  // A reply that ends in the helper closing the connection is sent again on the next, and read there.
  bool readUntil(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (!done()) {
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(mutex_);
        connection = current_;
      }
      if (!connection) return true;
      std::optional<std::chrono::milliseconds> left;
      if (deadline) {
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left->count() < 0) left = std::chrono::milliseconds(0);
      }
      if (connection->readSome(left) == ReadStep::timedOut) return false;
    }
    return true;
  }

  // Without a reader thread, before a request goes: the replies that came late while no one read
  // (they are dropped), and the helper's closing of an idle connection, so that the request goes
  // on a new one rather than one already closed.
  void catchUp() {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      connection = current_;
    }
    while (connection && connection->isOpen() && connection->readSome(std::chrono::milliseconds(0)) == ReadStep::progress) {
    }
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
  bool threaded_;
  // A blocking request has the reading turn; readerFree_ is told when it ends.
  bool callerReading_ = false;
  std::condition_variable readerFree_;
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
  auto timedOut = [&] { return Error{ETIMEDOUT, "no reply from the helper within " + std::to_string(timeout->count()) + " ms"}; };
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  // Without a reader thread this request reads its own reply, after any other blocking one.
  struct ReadingTurn {
    HelperClient::Impl* impl = nullptr;
    ~ReadingTurn() {
      if (impl) impl->endReadingTurn();
    }
  } reading;
  if (!impl.threaded()) {
    if (impl.takeReadingTurn(deadline)) {
      reading.impl = &impl;
      impl.catchUp();
    } else if (!impl.threaded()) {
      return timedOut();
    }
  }
  auto waiter = std::make_shared<Waiter<T>>();
  start([waiter](Result<T> reply) {
    std::lock_guard lock(waiter->mutex);
    waiter->result.emplace(std::move(reply));
    waiter->ready.notify_all();
  });
  auto arrived = [&] { return waiter->result.has_value(); };
  if (reading.impl) {
    auto done = [&] {
      std::lock_guard lock(waiter->mutex);
      return arrived();
    };
    if (!impl.readUntil(done, deadline)) return timedOut();
    std::lock_guard lock(waiter->mutex);
    if (!waiter->result) return Error{ECANCELED, "the client closed its connection to the helper before the reply"};
    return std::move(*waiter->result);
  }
  std::unique_lock lock(waiter->mutex);
  if (timeout) {
    if (!waiter->ready.wait_until(lock, *deadline, arrived)) return timedOut();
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

// The callback forms: their replies are the reader thread's, which starts with the first of them.
void HelperClient::sampleProcesses(SnapshotReply reply) {
  impl_->startReaderThread();
  sendRequest(*impl_, SampleProcessesRequest{}, std::move(reply));
}

void HelperClient::sendSignal(WireSignal signal, std::int32_t pid, CodeReply reply) {
  impl_->startReaderThread();
  sendRequest(*impl_, SignalRequest{wireNumber(signal), pid}, std::move(reply));
}

void HelperClient::setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) {
  impl_->startReaderThread();
  sendRequest(*impl_, PriorityRequest{priority, pid}, std::move(reply));
}

void HelperClient::setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) {
  impl_->startReaderThread();
  sendRequest(*impl_, LaunchDaemonRequest{std::move(label), enabled}, std::move(reply));
}

void HelperClient::flushDNS(CodeReply reply) {
  impl_->startReaderThread();
  sendRequest(*impl_, FlushDNSRequest{}, std::move(reply));
}

void HelperClient::version(VersionReply reply) {
  impl_->startReaderThread();
  sendRequest(*impl_, VersionRequest{}, std::move(reply));
}

Result<std::optional<std::string>> HelperClient::sampleProcesses(Timeout timeout) {
  return waitFor<std::optional<std::string>>(
      *impl_, timeout, [this](SnapshotReply reply) { sendRequest(*impl_, SampleProcessesRequest{}, std::move(reply)); });
}

Result<ReplyCode> HelperClient::sendSignal(WireSignal signal, std::int32_t pid, Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout, [&](CodeReply reply) {
    sendRequest(*impl_, SignalRequest{wireNumber(signal), pid}, std::move(reply));
  });
}

Result<ReplyCode> HelperClient::setPriority(std::int32_t priority, std::int32_t pid, Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout,
                            [&](CodeReply reply) { sendRequest(*impl_, PriorityRequest{priority, pid}, std::move(reply)); });
}

Result<ReplyCode> HelperClient::setLaunchDaemon(std::optional<std::string> label, bool enabled, Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout, [&](CodeReply reply) {
    sendRequest(*impl_, LaunchDaemonRequest{std::move(label), enabled}, std::move(reply));
  });
}

Result<ReplyCode> HelperClient::flushDNS(Timeout timeout) {
  return waitFor<ReplyCode>(*impl_, timeout, [this](CodeReply reply) { sendRequest(*impl_, FlushDNSRequest{}, std::move(reply)); });
}

Result<std::string> HelperClient::version(Timeout timeout) {
  return waitFor<std::string>(*impl_, timeout, [this](VersionReply reply) { sendRequest(*impl_, VersionRequest{}, std::move(reply)); });
}

}  // namespace pelio
