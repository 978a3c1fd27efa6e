// The Unix-socket endpoint: listener, admission by signature, framed delivery of requests and replies.
#include "PelioPlatform/Endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Admission.h"
#include "PeerIdentity.h"
#include "PeerSocket.h"
#include "ProcessFacts.h"
#include "PelioPlatform/TrustAnchor.h"
#include "PelioPlatform/UniqueFd.h"
#include "PelioShared/RequestDispatcher.h"

namespace pelio::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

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

  // Wakes the accepting thread: a slot has freed, a connection thread has ended, or the listener
  // is stopping. Wake-ups that come together are read as one.
  void ring() const {
    std::uint64_t one = 1;
    // A non-blocking eventfd only refuses a write when its counter is near 2^64.
    while (::write(wake.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  EndpointOptions options;
  SignatureCache signatures;
  RequirementCache requirements;
  std::optional<gid_t> clientGroup;  // none: the group did not exist, nobody is admitted
  const UniqueFd wake;

  std::mutex mutex;  // guards what follows
  std::size_t open = 0;
  std::size_t pending = 0;
  std::map<std::uint32_t, UserSlots> users;  // users with a connection started
  std::vector<UnixConnection*> ended;        // connections whose thread has ended, to be joined
  bool stopping = false;
  // Told of connections closed unadmitted; set before the listener resumes.
  ListenerDelegate* delegate = nullptr;
};

class UnixConnection final : public Connection, public std::enable_shared_from_this<UnixConnection> {
 public:
  UnixConnection(std::shared_ptr<EndpointCore> core, UniqueFd fd, std::uint32_t uid)
      : core_(std::move(core)), fd_(std::move(fd)), uid_(uid) {}

  void setCodeSigningRequirement(std::string_view requirement) override {
    requirement_ = std::string(requirement);
    hasRequirement_ = true;
  }

  void setExportedObject(PelioHelperProtocol* object) override { object_ = object; }

  void setRequestGate(RequestGate* gate) override { gate_ = gate; }

  // Takes effect once the delegate has answered yes: the listener then starts the connection
  // when its user has a slot.
  void resume() override { resumed_ = true; }

  bool resumed() const { return resumed_; }

  // Gives the connection its user's shared budget and starts its handshake time; before serve().
  void prepare(std::shared_ptr<UserFlow> flow) {
    flow_ = std::move(flow);
    deadline_ = Clock::now() + core_->options.handshakeTimeout;
  }

  // Admission, then delivery, on the calling thread (the connection's own) until the connection
  // ends; then gives back its slots and leaves itself to be joined.
  void serve() {
    run();
    close();
    // Before the peer's pidfd goes: checks still running use it, and are stopped and waited for here.
    session_.reset();
    if (writer_.joinable()) writer_.join();
    {
      std::lock_guard lock(mutex_);
      fd_.reset();
      // Replies that never went out no longer count against the user.
      flow_->outboundBytes.fetch_sub(queuedBytes_);
      queuedBytes_ = 0;
    }
    {
      std::lock_guard lock(core_->mutex);
      --core_->open;
      auto user = core_->users.find(uid_);
      --user->second.open;
      if (pendingCounted_) {
        --core_->pending;
        --user->second.pending;
        pendingCounted_ = false;
      }
      if (user->second.open == 0) core_->users.erase(user);
      core_->ended.push_back(this);
    }
    core_->ring();
  }

  // Ends the connection from any thread: the reader and writer wake up and stop; replies still to
  // come are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closeLocked();
  }

  // False once the connection has ended: a reply would reach nobody.
  bool open() {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

 private:
  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    // Wakes a reader blocked in recvmsg and a writer blocked in send; the descriptor itself is
    // closed only once both have stopped, so its number is never reused under them.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    wake_.notify_all();
    room_.notify_all();
  }

  void run() {
    // Fail closed: no requirement, or one that does not parse, admits nobody.
    if (!hasRequirement_ || object_ == nullptr) return;
    AdmissionRules rules{core_->requirements.get(requirement_), core_->clientGroup, deadline_};
    auto admitted = admitPeer(fd_.get(), rules, core_->signatures);
    if (!admitted) return refuse(admitted.error().message);
    peer_ = std::move(*admitted);
    // Read now, while the peer waits for its challenge: once it has the challenge it is served, and
    // serving it takes no descriptor of ours, so a helper short of them refuses here or not at all.
    if (gate_ != nullptr) {
      // The path first: reading the facts confirms afterwards that the pid was still the peer's.
      executable_ = executablePathOf(peer_.credentials.pid);
      auto facts = readProcessFacts(peer_.pidfd.get(), peer_.credentials.pid);
      if (!facts) {
        return refuse("process " + std::to_string(peer_.credentials.pid) + ": " + facts.error().message);
      }
      startTime_ = facts->startTime;
    }

    std::string nonce(kNonceBytes, '\0');
    if (!fillRandom(nonce)) return;
    try {
      writer_ = std::jthread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      return;
    }
    enqueue(makeChallenge(nonce), false);

    FrameDecoder decoder(core_->options.maxRequestFrameBytes);
    std::string buffer(kReadChunkBytes, '\0');
    // The first frame must echo the nonce within the handshake time: frames queued before the
    // peer exec'd its signed executable cannot hold it.
    std::optional<Frame> first;
    while (!(first = decoder.next())) {
      if (decoder.failed() || !readChunk(decoder, buffer, true)) return refuse("the nonce was not echoed");
    }
    if (first->type != FrameType::challengeResponse || first->requestId != 0 || first->payload != nonce) {
      return refuse("a first frame that is not the nonce's echo");
    }
    {
      std::lock_guard lock(core_->mutex);
      --core_->pending;
      --core_->users.find(uid_)->second.pending;
      pendingCounted_ = false;
    }
    // A pending slot is free for a connection that waits.
    core_->ring();
    if (gate_ != nullptr && !openSession()) return;

    for (;;) {
      while (auto frame = decoder.next()) {
        if (!awaitRoom()) return;
        if (!dispatch(std::move(*frame))) return;
        if (!open()) return;
      }
      if (decoder.failed() || !readChunk(decoder, buffer, false)) return;
    }
  }

  static bool fillRandom(std::string& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Waits until fewer requests than the cap await their reply, then counts one more; false when
  // the connection ends meanwhile. Nothing more is read from the peer while it waits, so a peer
  // that sends faster than it reads fills its own socket, not the helper's memory.
  bool awaitRoom() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return closed_ || inFlight_ < core_->options.maxRequestsInFlight; });
    if (closed_) return false;
    ++inFlight_;
    return true;
  }

  // Under mutex_: replies that have been handed to the socket.
  void repliesWentOut(std::size_t count) {
    if (count == 0) return;
    inFlight_ -= std::min(count, inFlight_);
    room_.notify_all();
  }

  // Reads one chunk into the decoder; false when the connection must end (closed, timed out,
  // error, or a chunk that did not come from the admitted peer).
  bool readChunk(FrameDecoder& decoder, std::string& buffer, bool handshake) {
    if (handshake) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd_.get(), POLLIN, 0};
        int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n > 0) break;
      }
    }
    auto chunk = receiveChunk(fd_.get(), buffer.data(), buffer.size());
    if (!chunk || chunk->bytes == 0) return false;
    if (!chunkIsFrom(*chunk, peer_.credentials, peer_.pidfd.get())) return false;
    decoder.feed(std::string_view(buffer.data(), chunk->bytes));
    return true;
  }

  // Hands one request to the session, or straight to the exported object; false for a frame that
  // ends the connection.
  bool dispatch(Frame frame) {
    auto reply = replier(frame.requestId);
    ReplySender send([reply](Frame out) { reply(std::move(out)); }, [reply] { return reply.wanted(); });
    if (!session_) return dispatchRequest(*object_, frame, send);
    auto request = decodeRequest(frame);
    if (!request) return false;
    try {
      session_->submit(std::move(*request), frame.requestId, std::move(send));
      return true;
    } catch (...) {
      return false;
    }
  }

  // The gate's session for the admitted peer; false when the gate fails.
  bool openSession() {
    ConnectionPeer peer{peer_.credentials, peer_.pidfd.get(), startTime_, executable_};
    try {
      session_ = gate_->openSession(peer);
    } catch (...) {
      return false;
    }
    return session_ != nullptr;
  }

  // Tells the delegate why the connection is closed unadmitted.
  void refuse(std::string reason) {
    ListenerDelegate* delegate = nullptr;
    {
      std::lock_guard lock(core_->mutex);
      delegate = core_->delegate;
    }
    if (delegate == nullptr) return;
    RefusedConnection refusal{peer_.credentials, {}, std::move(reason)};
    if (refusal.credentials.pid == 0) {
      ucred credentials{};
      socklen_t length = sizeof(credentials);
      if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        refusal.credentials = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
      }
    }
    if (refusal.credentials.pid > 0) refusal.executable = executablePathOf(refusal.credentials.pid);
    try {
      delegate->connectionRefused(refusal);
    } catch (...) {
    }
  }

  // Sends one reply frame at most, however often it is called, and nothing once the connection
  // has gone: it holds the connection only weakly.
  struct Replier {
    std::weak_ptr<UnixConnection> connection;
    std::uint64_t id;
    std::shared_ptr<std::atomic<bool>> sent;
    void operator()(Frame frame) const {
      if (sent->exchange(true)) return;
      if (auto alive = connection.lock()) alive->enqueue(std::move(frame), true);
    }
    // True while the reply could still reach the peer.
    bool wanted() const {
      auto alive = connection.lock();
      return alive && alive->open();
    }
  };

  Replier replier(std::uint64_t id) { return Replier{weak_from_this(), id, std::make_shared<std::atomic<bool>>(false)}; }

  // Writes a frame under the connection's lock without ever blocking on the socket: what the
  // socket takes at once goes straight out, the rest is queued for the writer. A peer, or a user,
  // that lets more than its outbound budget pile up has this connection cut off.
  void enqueue(Frame frame, bool isReply) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The header and the payload go as two pieces: a snapshot's document is sent from the buffer it
    // was written in, never copied.
    std::deque<std::string> pieces;
    pieces.push_back(encodeFrameHeader(frame));
    pieces.push_back(std::move(frame.payload));
    const std::size_t size = pieces[0].size() + pieces[1].size();
    std::size_t sent = 0;
    if (queuedBytes_ == 0) {
      auto direct = sendPieces(fd_.get(), pieces, 0, false);
      if (!direct) {
        closeLocked();
        return;
      }
      sent = *direct;
      if (sent == size) {
        if (isReply) repliesWentOut(1);
        return;
      }
    }
    // What the socket did not take waits for the writer, counted against the budgets.
    const std::size_t rest = size - sent;
    if (queuedBytes_ + rest > core_->options.maxOutboundBytes) {
      closeLocked();
      return;
    }
    if (flow_->outboundBytes.fetch_add(rest) + rest > core_->options.maxOutboundBytesPerUser) {
      flow_->outboundBytes.fetch_sub(rest);
      closeLocked();
      return;
    }
    queuedBytes_ += rest;
    // Only an empty queue was sent from directly, so what went is the front of the new pieces.
    while (!pieces.empty() && sent >= pieces.front().size()) {
      sent -= pieces.front().size();
      pieces.pop_front();
    }
    if (outbound_.empty()) outboundOffset_ = sent;
    for (auto& piece : pieces) outbound_.push_back(std::move(piece));
    if (isReply) ++queuedReplies_;
    wake_.notify_all();
  }

  void writeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closed_ || !outbound_.empty(); });
      if (closed_) return;
      std::deque<std::string> batch;
      batch.swap(outbound_);
      const std::size_t offset = std::exchange(outboundOffset_, 0);
      std::size_t replies = std::exchange(queuedReplies_, 0);
      int fd = fd_.get();
      lock.unlock();
      auto sent = sendPieces(fd, batch, offset, true);
      lock.lock();
      if (!sent) {
        closeLocked();
        return;
      }
      queuedBytes_ -= *sent;
      flow_->outboundBytes.fetch_sub(*sent);
      repliesWentOut(replies);
    }
  }

  std::shared_ptr<EndpointCore> core_;
  std::mutex mutex_;  // guards fd_'s lifetime and what follows up to writer_
  std::condition_variable wake_;  // the writer's: something to send, or closed
  std::condition_variable room_;  // the reader's: a request's reply went out, or closed
  UniqueFd fd_;
  std::deque<std::string> outbound_;  // frames' pieces, in order
  std::size_t outboundOffset_ = 0;    // bytes of outbound_.front() already sent
  std::size_t queuedBytes_ = 0;    // outbound_ and the batch the writer is sending; in flow_ too
  std::size_t queuedReplies_ = 0;  // replies in outbound_
  std::size_t inFlight_ = 0;       // requests delivered whose reply has not gone out
  bool closed_ = false;
  std::jthread writer_;

  // Set during admission on the accepting thread, read by the connection's thread after resume.
  const std::uint32_t uid_;
  std::string requirement_;
  bool hasRequirement_ = false;
  PelioHelperProtocol* object_ = nullptr;
  RequestGate* gate_ = nullptr;
  bool resumed_ = false;
  std::unique_ptr<RequestSession> session_;  // the connection's thread only
  std::shared_ptr<UserFlow> flow_;
  Clock::time_point deadline_;

  bool pendingCounted_ = true;  // under core_->mutex
  AdmittedPeer peer_;
  // Of the admitted peer, read before its challenge, for its session.
  std::uint64_t startTime_ = 0;
  std::string executable_;
};

class UnixListener final : public Listener {
 public:
  UnixListener(std::shared_ptr<EndpointCore> core, UniqueFd listening)
      : core_(std::move(core)), listening_(std::move(listening)) {}

  ~UnixListener() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->ring();
    if (acceptor_.joinable()) acceptor_.join();
    // Connections that still wait were never started: they go with their descriptors.
    waiting_.clear();
    for (auto& [raw, served] : served_) served.connection->close();
    // Joins every connection thread; a handler that is running is waited for.
    served_.clear();
  }

  void setDelegate(ListenerDelegate* delegate) override {
    delegate_ = delegate;
    std::lock_guard lock(core_->mutex);
    core_->delegate = delegate;
  }

  void resume() override {
    if (acceptor_.joinable()) return;
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }

  [[noreturn]] void run() override {
    resume();
    // Everything happens on the listener's and the connections' threads from here on.
    for (;;) ::pause();
  }

 private:
  // A started connection and the thread that serves it, owned here until the thread has ended.
  struct Served {
    std::shared_ptr<UnixConnection> connection;
    std::jthread thread;  // declared last, so it is joined before the connection is let go
  };

  void acceptLoop() {
    for (;;) {
      reapEnded();
      startWaiting();
      // With the waiting room full nothing is accepted: new connections wait in the listen backlog.
      bool room = waitingCount_ < core_->options.maxWaitingConnections;
      pollfd ready[2] = {{core_->wake.get(), POLLIN, 0}, {room ? listening_.get() : -1, POLLIN, 0}};
      int n = ::poll(ready, 2, -1);
      if (n < 0) {
        // Only a passing shortage can fail here; serving must not stop for it.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (ready[0].revents != 0) {
        std::uint64_t rings = 0;
        while (::read(core_->wake.get(), &rings, sizeof(rings)) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(core_->mutex);
        if (core_->stopping) return;
      }
      if (ready[1].revents == 0) continue;
      int fd = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A peer that gave up before we took it is no reason to pause; anything else (out of
        // descriptors, above all) is retried after a pause instead of spinning on it.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        continue;
      }
      take(UniqueFd(fd));
    }
  }

  // Joins the threads of connections that have ended and lets the connections go.
  void reapEnded() {
    std::vector<UnixConnection*> ended;
    {
      std::lock_guard lock(core_->mutex);
      ended.swap(core_->ended);
    }
    for (UnixConnection* raw : ended) served_.erase(raw);
  }

  // A new connection: its user is the uid the kernel recorded at connect. It waits in the
  // waiting room until its user, and the listener, have a slot for it.
  void take(UniqueFd fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return;
    auto queued = waiting_.find(credentials.uid);
    // One user's connections past its slots and its share of the waiting room are closed, before
    // anything is read from them, so that user cannot hold the room against everyone else.
    if (queued != waiting_.end() && queued->second.size() >= core_->options.maxWaitingConnectionsPerUser) return;
    // Every chunk must carry its sender, and no descriptors may come with it.
    bool configured = setSocketOption(fd.get(), SOL_SOCKET, SO_PASSCRED, 1) &&
                      setSocketOption(fd.get(), SOL_SOCKET, kSoPassPidfd, 1) &&
                      setSocketOption(fd.get(), SOL_SOCKET, kSoPassRights, 0, true);
    auto connection = std::make_shared<UnixConnection>(core_, std::move(fd), credentials.uid);
    bool accepted = false;
    if (configured && delegate_ != nullptr) {
      try {
        accepted = delegate_->shouldAcceptNewConnection(*this, *connection);
      } catch (...) {
        accepted = false;
      }
    }
    // Nothing is read from a connection the delegate refused or did not resume.
    if (!accepted || !connection->resumed()) return;
    waiting_[credentials.uid].push_back(std::move(connection));
    ++waitingCount_;
  }

  // Starts waiting connections while there are slots: one per user a round, beginning after the
  // user served last, so no user's queue holds up another's.
  void startWaiting() {
    const EndpointOptions& options = core_->options;
    std::lock_guard lock(core_->mutex);
    for (bool started = true; started && !waiting_.empty();) {
      started = false;
      std::vector<std::uint32_t> round;
      for (auto it = waiting_.upper_bound(lastStarted_); it != waiting_.end(); ++it) round.push_back(it->first);
      for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= lastStarted_; ++it) round.push_back(it->first);
      for (std::uint32_t uid : round) {
        if (core_->open >= options.maxConnections || core_->pending >= options.maxPendingAdmissions) return;
        auto slots = core_->users.try_emplace(uid).first;
        if (slots->second.open >= options.maxConnectionsPerUser ||
            slots->second.pending >= options.maxPendingAdmissionsPerUser) {
          continue;
        }
        auto queue = waiting_.find(uid);
        auto connection = std::move(queue->second.front());
        queue->second.pop_front();
        if (queue->second.empty()) waiting_.erase(queue);
        --waitingCount_;
        lastStarted_ = uid;
        if (start(std::move(connection), slots)) started = true;
      }
    }
  }

  // Under core_->mutex: takes the slots and starts the connection's thread; false (the connection
  // closed, the slots given back) when no thread could be made.
  bool start(std::shared_ptr<UnixConnection> connection, std::map<std::uint32_t, UserSlots>::iterator slots) {
    ++core_->open;
    ++core_->pending;
    ++slots->second.open;
    ++slots->second.pending;
    connection->prepare(slots->second.flow);
    try {
      Served& served = served_[connection.get()];
      served.connection = connection;
      served.thread = std::jthread([connection] { connection->serve(); });
      return true;
    } catch (const std::exception&) {
      served_.erase(connection.get());
      --core_->open;
      --core_->pending;
      --slots->second.open;
      --slots->second.pending;
      if (slots->second.open == 0) core_->users.erase(slots);
      connection->close();
      return false;
    }
  }

  std::shared_ptr<EndpointCore> core_;
  UniqueFd listening_;
  ListenerDelegate* delegate_ = nullptr;
  // Only the accepting thread touches these while it runs, and the destructor once it has ended.
  std::unordered_map<UnixConnection*, Served> served_;
  std::map<std::uint32_t, std::deque<std::shared_ptr<UnixConnection>>> waiting_;
  std::size_t waitingCount_ = 0;
  std::uint32_t lastStarted_ = 0;
  std::jthread acceptor_;
};

Status checkListeningSocket(int fd) {
  int domain = 0, type = 0, listening = 0;
  socklen_t length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return systemError("SO_DOMAIN");
  length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return systemError("SO_TYPE");
  length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) {
    return systemError("SO_ACCEPTCONN");
  }
  if (domain != AF_UNIX || type != SOCK_STREAM || listening != 1) {
    return Error{EINVAL, "descriptor " + std::to_string(fd) + " is not a listening Unix stream socket"};
  }
  return success();
}

// The socket's directory must be ours alone: nobody else may swap the socket for another.
Status prepareDirectory(const std::string& directory) {
  bool made = false;
  if (::mkdir(directory.c_str(), 0755) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return systemError("mkdir " + directory);
  }
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return systemError("lstat " + directory);
  if (!S_ISDIR(st.st_mode)) return Error{ENOTDIR, directory + " is not a directory (or is a symlink)"};
  if (st.st_uid != ::geteuid()) return Error{EPERM, directory + " is owned by uid " + std::to_string(st.st_uid)};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error{EPERM, directory + " is writable by group or others"};
  // Clients need to reach the socket whatever our umask was.
  if (made && ::chmod(directory.c_str(), 0755) != 0) return systemError("chmod " + directory);
  return success();
}

Result<UniqueFd> bindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return Error{ENAMETOOLONG, "bad socket path: " + path};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  auto slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto prepared = prepareDirectory(directory); !prepared) return prepared.error();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error{EEXIST, path + " exists and is not a socket"};
    // A socket file that something still answers on belongs to a running helper.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      return Error{EADDRINUSE, "another process is listening on " + path};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("unlink " + path);
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError("socket");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return systemError("bind " + path);
  }
  // Anyone may connect; admission is by signature, not by file mode.
  if (::chmod(path.c_str(), 0666) != 0) return systemError("chmod " + path);
  if (::listen(fd.get(), SOMAXCONN) != 0) return systemError("listen");
  return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> makeListener(const EndpointOptions& options) {
  UniqueFd listening;
  if (options.listeningFd >= 0) {
    listening.reset(options.listeningFd);
    if (auto checked = checkListeningSocket(listening.get()); !checked) return checked.error();
    // Handed-over sockets come without close-on-exec; the tools we start must not inherit it.
    if (::fcntl(listening.get(), F_SETFD, FD_CLOEXEC) != 0) return systemError("fcntl");
  } else {
    auto bound = bindSocket(options.socketPath);
    if (!bound) return bound.error();
    listening = std::move(*bound);
  }
  // Set before the first accept so every connection inherits them: each chunk carries its sender,
  // and no descriptor can be passed to us.
  if (auto set = setSocketOption(listening.get(), SOL_SOCKET, SO_PASSCRED, 1); !set) return set.error();
  if (auto set = setSocketOption(listening.get(), SOL_SOCKET, kSoPassPidfd, 1); !set) return set.error();
  if (auto set = setSocketOption(listening.get(), SOL_SOCKET, kSoPassRights, 0, true); !set) return set.error();

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return systemError("eventfd");
  std::string anchor = options.anchorPem.empty() ? std::string(compiledInAnchorPem()) : options.anchorPem;
  auto core = std::make_shared<EndpointCore>(options, std::move(anchor), std::move(wake));
  core->options.listeningFd = -1;
  if (auto group = groupIdOf(options.clientGroup)) {
    core->clientGroup = *group;
  } else {
    // Fail closed, but say why every client is turned away.
    std::fprintf(stderr, "pelio-helper: %s: no client will be admitted\n", group.error().message.c_str());
  }
  // A cap of 0 would admit nobody, or never read a request: each is at least 1.
  for (std::size_t* cap : {&core->options.maxConnections, &core->options.maxConnectionsPerUser,
                           &core->options.maxPendingAdmissions, &core->options.maxPendingAdmissionsPerUser,
                           &core->options.maxWaitingConnections, &core->options.maxWaitingConnectionsPerUser,
                           &core->options.maxRequestsInFlight}) {
    *cap = std::max<std::size_t>(*cap, 1);
  }
  return std::unique_ptr<Listener>(std::make_unique<UnixListener>(std::move(core), std::move(listening)));
}

std::unique_ptr<Listener> makeListener(std::string_view machService) {
  EndpointOptions options;
  // Unsets LISTEN_* so the tools we start do not think they were handed our socket.
  int handed = ::sd_listen_fds(1);
  if (handed < 0 || handed > 1) return nullptr;
  if (handed == 1) {
    int fd = SD_LISTEN_FDS_START;
    if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) return nullptr;
    options.listeningFd = fd;
  } else {
    options.socketPath = socketPathFor(machService);
  }
  auto listener = makeListener(options);
  if (!listener) return nullptr;
  return std::move(*listener);
}

void notifyServiceReady() { ::sd_notify(0, "READY=1"); }

}  // namespace pelio::platform
