// The connection's admission and delivery: its reading thread, its writer and its budgets.
#include "UnixConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "MountQueries.h"
#include "PeerIdentity.h"
#include "PeerSocket.h"
#include "ProcParsers.h"
#include "ProcessFacts.h"
#include "PelioShared/RequestDispatcher.h"

namespace pelio::platform::endpoint {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The calling thread's room for the chunks it reads, kept as long as the thread: a kept thread
// serves connection after connection without allocating (and zeroing, and freeing) 64 KiB for each.
std::span<char> threadReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunkBytes]);
  return {buffer.get(), kReadChunkBytes};
}
// A mount table of many thousand mounts is still far below this.
constexpr std::size_t kMaxMountinfoBytes = 16 * 1024 * 1024;

// The options of the proc mount at /proc as process pid sees it; none when there is none it can read.
// mountNamespace is its mount namespace when the admission opened it already.
std::optional<ProcMountOptions> procMountOf(pid_t pid, UniqueFd mountNamespace) {
  // Its own /proc mount asked of the kernel alone where it can answer, else the line of it in the
  // whole mount table.
  const std::string proc = "/proc/" + std::to_string(pid);
  if (!mountNamespace) mountNamespace.reset(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  if (mountNamespace) {
    auto options = procSuperOptionsOf(pid, mountNamespace.get());
    if (options) {
      if (!options->has_value()) return std::nullopt;
      return parseProcSuperOptions(**options);
    }
    if (options.error().code != EOPNOTSUPP) return std::nullopt;
  }
  auto mountinfo = readProcFile(proc + "/mountinfo", kMaxMountinfoBytes);
  return mountinfo ? parseProcMountOptions(*mountinfo) : std::nullopt;
}

}  // namespace

void UnixConnection::prepare(std::shared_ptr<UserFlow> flow, WorkerThreads* workers) {
  flow_ = std::move(flow);
  workers_ = workers;
  deadline_ = Clock::now() + core_->options.handshakeTimeout;
}

void UnixConnection::serve() {
  run();
  close();
  reportCut();
  // Before the peer's pidfd goes: checks still running use it, and are stopped and waited for here.
  session_.reset();
  {
    std::unique_lock lock(mutex_);
    writerDone_.wait(lock, [this] { return !writing_; });
  }
  // The connection itself is let go only at the listener's next wake-up, its descriptors now.
  peer_.pidfd.reset();
  {
    std::lock_guard lock(mutex_);
    fd_.reset();
    // Replies that never went out no longer count against the user.
    flow_->outboundBytes.fetch_sub(queuedBytes_);
    queuedBytes_ = 0;
  }
  bool someoneWaits = false;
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
    someoneWaits = core_->waiting > 0;
  }
  // Waking the listener costs a thread switch for each connection; it is needed only to start a
  // connection that waits for the slots this one held. Otherwise the ended connection is let go
  // when the listener next wakes up.
  if (someoneWaits) core_->ring();
}

void UnixConnection::close() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

bool UnixConnection::open() {
  std::lock_guard lock(mutex_);
  return !closed_;
}

void UnixConnection::cut(std::string reason) {
  std::lock_guard lock(mutex_);
  cutLocked(std::move(reason));
}

void UnixConnection::cutLocked(std::string reason) {
  if (closed_) return;
  cutReason_ = std::move(reason);
  closeLocked();
}

void UnixConnection::reportCut() {
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    if (!admitted_) return;
    reason = cutReason_;
  }
  if (reason.empty()) return;
  ListenerDelegate* delegate = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    delegate = core_->delegate;
  }
  if (delegate == nullptr) return;
  // Read at admission only for a gate's sessions; the peer is usually still there to ask.
  std::string executable = executable_.empty() ? executablePathOf(peer_.credentials.pid) : executable_;
  try {
    delegate->connectionCut(CutConnection{peer_.credentials, std::move(executable), std::move(reason)});
  } catch (...) {
  }
}

std::optional<Clock::time_point> UnixConnection::idleSince() {
  std::lock_guard lock(mutex_);
  if (closed_ || !admitted_ || inFlight_ > 0 || queuedBytes_ > 0) return std::nullopt;
  return lastBusy_;
}

std::optional<std::pair<bool, Clock::time_point>> UnixConnection::evictionRank() {
  std::lock_guard lock(mutex_);
  if (closed_ || !admitted_) return std::nullopt;
  return std::pair{inFlight_ > 0 || queuedBytes_ > 0, lastBusy_};
}

bool UnixConnection::hasRoom() {
  std::lock_guard lock(mutex_);
  return queuedBytes_ < core_->options.maxOutboundBytes &&
         flow_->outboundBytes.load() < core_->options.maxOutboundBytesPerUser;
}

void UnixConnection::closeLocked() {
  if (closed_) return;
  closed_ = true;
  // Wakes a reader blocked in recvmsg and a writer blocked in send; the descriptor itself is
  // closed only once both have stopped, so its number is never reused under them.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  wake_.notify_all();
  room_.notify_all();
}

void UnixConnection::run() {
  // Fail closed: no requirement, or one that does not parse, admits nobody.
  if (!hasRequirement_ || sink_ == nullptr) return;
  AdmissionRules rules{core_->requirements.get(requirement_), core_->clientGroup, deadline_};
  auto admitted = core_->admit(fd_.get(), rules, core_->signatures);
  if (!admitted) return refuse(admitted.error().message);
  peer_ = std::move(*admitted);
  // Read now, while the peer waits for its challenge: once it has the challenge it is served, and
  // serving it takes no descriptor of ours, so a helper short of them refuses here or not at all.
  {
    // The path and the mounts first: reading the facts confirms afterwards that the pid was still
    // the peer's. What its /proc hides of other processes, the helper hides too; no proc mount at
    // /proc, or none that can be read, hides every other process.
    executable_ = executablePathOf(peer_.credentials.pid);
    procMount_ = procMountOf(peer_.credentials.pid, std::move(peer_.mountNamespace))
                     .value_or(ProcMountOptions{HidePid::invisible, std::nullopt});
    auto facts = readProcessFacts(peer_.pidfd.get(), peer_.credentials.pid, ThreadNices::skip);
    if (!facts) {
      return refuse("process " + std::to_string(peer_.credentials.pid) + ": " + facts.error().message);
    }
    startTime_ = facts->startTime;
    realGid_ = facts->realGid;
    groups_ = std::move(facts->groups);
  }

  std::string nonce(kNonceBytes, '\0');
  if (!fillRandom(nonce)) return refuse("no random bytes for its challenge");
  Frame challenge = makeChallenge(nonce);
  std::string head = encodeFrameHeader(challenge);
  enqueue(std::move(head), std::move(challenge.payload), false);

  FrameDecoder decoder(core_->options.maxRequestFrameBytes);
  const std::span<char> buffer = threadReadBuffer();
  // The first frame must echo the nonce within the handshake time: frames queued before the
  // peer exec'd its signed executable cannot hold it.
  std::optional<Frame> first;
  while (!(first = decoder.next())) {
    if (decoder.failed() || !readChunk(decoder, buffer, true)) return refuse("the nonce was not echoed");
  }
  if (first->type != FrameType::challengeResponse || first->requestId != 0 || first->payload != nonce) {
    return refuse("a first frame that is not the nonce's echo");
  }
  bool someoneWaits = false;
  {
    std::lock_guard lock(core_->mutex);
    --core_->pending;
    --core_->users.find(uid_)->second.pending;
    pendingCounted_ = false;
    someoneWaits = core_->waiting > 0;
  }
  {
    std::lock_guard lock(mutex_);
    admitted_ = true;
    lastBusy_ = Clock::now();
  }
  // A pending slot is free for a connection that waits.
  if (someoneWaits) core_->ring();
  if (!openSession()) return cut("no session could be opened for it");

  for (;;) {
    while (auto frame = decoder.next()) {
      if (!awaitRoom()) return;
      if (!dispatch(std::move(*frame))) return cut("a request that is not one of the protocol's");
      if (!open()) return;
    }
    if (decoder.failed()) return cut(std::string("a malformed frame (") + std::string(describe(decoder.failure())) + ")");
    if (!readChunk(decoder, buffer, false)) return;
  }
}

bool UnixConnection::fillRandom(std::string& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool UnixConnection::awaitRoom() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return closed_ || inFlight_ < core_->options.maxRequestsInFlight; });
  if (closed_) return false;
  ++inFlight_;
  lastBusy_ = Clock::now();
  return true;
}

void UnixConnection::repliesWentOut(std::size_t count) {
  if (count == 0) return;
  inFlight_ -= std::min(count, inFlight_);
  lastBusy_ = Clock::now();
  room_.notify_all();
}

bool UnixConnection::readChunk(FrameDecoder& decoder, std::span<char> buffer, bool handshake) {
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
  } else {
    // Waits for the next request no longer than the connection may stay idle.
    const auto idleTimeout = core_->options.idleTimeout;
    for (;;) {
      pollfd ready{fd_.get(), POLLIN, 0};
      int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(idleTimeout.count(), 60'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        cut(std::string("waiting for its requests failed: ") + std::strerror(errno));
        return false;
      }
      if (n > 0) break;
      auto since = idleSince();
      if (since && Clock::now() - *since >= idleTimeout) {
        cut("idle for " + std::to_string(idleTimeout.count()) + " ms");
        return false;
      }
    }
  }
  auto chunk = receiveChunk(fd_.get(), buffer.data(), buffer.size());
  if (!chunk) {
    if (!handshake) cut("reading failed: " + chunk.error().message);
    return false;
  }
  if (chunk->bytes == 0) return false;
  if (!chunkIsFrom(*chunk, peer_.credentials, peer_.pidfd.get())) {
    if (!handshake) cut("a chunk that did not come from the admitted peer");
    return false;
  }
  decoder.feed(std::string_view(buffer.data(), chunk->bytes));
  return true;
}

UnixConnection::ConnectionReply::~ConnectionReply() {
  if (sent()) return;
  // Dropped unsent: the answer of a request that failed, in the shape the peer waits for.
  Frame frame;
  switch (request_) {
    case FrameType::sampleProcesses: frame = makeSnapshotReply(id_, std::nullopt); break;
    case FrameType::version: frame = makeVersionReply(id_, HelperConstants::version); break;
    default: frame = makeCodeReply(id_, EIO); break;
  }
  try {
    std::string head = encodeFrameHeader(frame);
    send(std::move(head), std::move(frame.payload));
  } catch (...) {
  }
}

bool UnixConnection::ConnectionReply::wanted() {
  auto alive = connection_.lock();
  return alive && alive->open();
}

bool UnixConnection::ConnectionReply::hasRoom() {
  auto alive = connection_.lock();
  return !alive || alive->hasRoom();
}

void UnixConnection::ConnectionReply::deliver(std::string head, std::string body) {
  if (auto alive = connection_.lock()) alive->enqueue(std::move(head), std::move(body), true);
}

bool UnixConnection::dispatch(Frame frame) {
  auto request = decodeRequest(frame);
  if (!request) return false;
  // Made only for a request that is served: a reply port dropped unsent answers.
  ReplySender send(std::make_shared<ConnectionReply>(weak_from_this(), frame.type, frame.requestId));
  try {
    session_->submit(std::move(*request), frame.requestId, std::move(send));
    return true;
  } catch (...) {
    return false;
  }
}

bool UnixConnection::openSession() {
  ConnectionPeer peer{peer_.credentials, peer_.pidfd.get(), startTime_, executable_, realGid_, groups_, procMount_};
  try {
    session_ = sink_->openSession(peer);
  } catch (...) {
    return false;
  }
  return session_ != nullptr;
}

void UnixConnection::refuse(std::string reason) {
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

void UnixConnection::enqueue(std::string head, std::string body, bool isReply) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // The head and the body go as two pieces: a snapshot's document is sent from the buffer it was
  // written in, never copied.
  const std::size_t size = head.size() + body.size();
  std::deque<std::string> pieces;
  pieces.push_back(std::move(head));
  if (!body.empty()) pieces.push_back(std::move(body));
  std::size_t sent = 0;
  // A frame goes out whole however large; the peer that stops reading is cut by the progress
  // timeout, not by what it left unread.
  if (queuedBytes_ == 0) {
    auto direct = sendPieces(fd_.get(), pieces, 0, false);
    if (!direct) {
      cutLocked("sending failed: " + direct.error().message);
      return;
    }
    sent = *direct;
    if (sent == size) {
      if (isReply) repliesWentOut(1);
      return;
    }
  }
  // What the socket did not take waits for the writer, counted against the budgets. Nothing is cut
  // for its size: large replies are made only while there is room (hasRoom), and the in-flight cap
  // keeps the small ones few.
  const std::size_t rest = size - sent;
  flow_->outboundBytes.fetch_add(rest);
  queuedBytes_ += rest;
  // Only an empty queue was sent from directly, so what went is the front of the new pieces.
  while (!pieces.empty() && sent >= pieces.front().size()) {
    sent -= pieces.front().size();
    pieces.pop_front();
  }
  if (outbound_.empty()) outboundOffset_ = sent;
  for (auto& piece : pieces) outbound_.push_back(std::move(piece));
  if (isReply) ++queuedReplies_;
  // The writer starts with the first bytes the socket did not take: a connection whose replies
  // all fit (a version, a signal, a small snapshot) never costs a second thread.
  if (!writing_) {
    // The job holds the connection until the writer has ended, whoever lets it go first.
    auto writer = [self = shared_from_this()] {
      self->writeLoop();
      std::lock_guard lock(self->mutex_);
      self->writing_ = false;
      self->writerDone_.notify_all();
    };
    bool started = false;
    try {
      started = workers_ != nullptr && workers_->run(std::move(writer));
    } catch (const std::exception&) {
    }
    if (!started) {
      cutLocked("no thread could be started to send its replies");
      return;
    }
    writing_ = true;
  }
  wake_.notify_all();
}

bool UnixConnection::awaitWritable(int fd) {
  const auto deadline = Clock::now() + core_->options.sendProgressTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    // An error or a hang-up shows in the next send.
    return n != 0;
  }
}

void UnixConnection::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !outbound_.empty(); });
    if (closed_) return;
    std::deque<std::string> batch;
    batch.swap(outbound_);
    std::size_t offset = std::exchange(outboundOffset_, 0);
    std::size_t replies = std::exchange(queuedReplies_, 0);
    int fd = fd_.get();
    // Sends without blocking and waits for room in between, so a peer that stops reading is
    // noticed: each wait is for the socket to take bytes again, never for the whole batch.
    for (;;) {
      lock.unlock();
      auto sent = sendPieces(fd, batch, offset, false);
      lock.lock();
      if (!sent) return cutLocked("sending failed: " + sent.error().message);
      queuedBytes_ -= *sent;
      flow_->outboundBytes.fetch_sub(*sent);
      std::size_t left = *sent;
      while (!batch.empty() && left >= batch.front().size() - offset) {
        left -= batch.front().size() - offset;
        offset = 0;
        batch.pop_front();
      }
      offset += left;
      if (closed_) return;
      if (batch.empty()) break;
      lock.unlock();
      const bool writable = awaitWritable(fd);
      lock.lock();
      if (closed_) return;
      if (!writable) {
        return cutLocked("took no reply bytes for " + std::to_string(core_->options.sendProgressTimeout.count()) +
                         " ms");
      }
    }
    repliesWentOut(replies);
  }
}

}  // namespace pelio::platform::endpoint
