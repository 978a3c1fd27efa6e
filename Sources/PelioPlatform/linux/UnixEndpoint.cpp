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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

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

// What the listener and its connections share. Connections hold it, so it outlives the listener
// while a late reply or a finishing thread still needs it.
struct EndpointCore {
  EndpointCore(EndpointOptions opts, std::string anchor) : options(std::move(opts)), signatures(std::move(anchor)) {}

  EndpointOptions options;
  SignatureCache signatures;
  RequirementCache requirements;
  std::optional<gid_t> clientGroup;  // none: the group did not exist, nobody is admitted

  std::mutex mutex;
  std::condition_variable threadsEnded;
  std::size_t total = 0;    // connections open, admitted or not
  std::size_t pending = 0;  // connections not yet through the handshake
  std::size_t threads = 0;  // connection threads still running
  bool stopping = false;
  // Told of connections closed unadmitted; set before the listener resumes.
  ListenerDelegate* delegate = nullptr;
  std::unordered_map<UnixConnection*, std::weak_ptr<UnixConnection>> live;
};

class UnixConnection final : public Connection, public std::enable_shared_from_this<UnixConnection> {
 public:
  UnixConnection(std::shared_ptr<EndpointCore> core, UniqueFd fd)
      : core_(std::move(core)), fd_(std::move(fd)), deadline_(Clock::now() + core_->options.handshakeTimeout) {}

  ~UnixConnection() override {
    if (writer_.joinable()) writer_.join();
  }

  void setCodeSigningRequirement(std::string_view requirement) override {
    requirement_ = std::string(requirement);
    hasRequirement_ = true;
  }

  void setExportedObject(PelioHelperProtocol* object) override { object_ = object; }

  void setRequestGate(RequestGate* gate) override { gate_ = gate; }

  // Takes effect once the delegate has answered yes: the listener then calls start().
  void resume() override { resumed_ = true; }

  // Starts the connection's thread; false when no thread could be made.
  bool start() {
    {
      std::lock_guard lock(core_->mutex);
      ++core_->threads;
    }
    try {
      std::thread([self = shared_from_this()] { self->serve(); }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(core_->mutex);
      --core_->threads;
      return false;
    }
  }

  bool resumed() const { return resumed_; }

  // Ends the connection from any thread: the reader and writer wake up and stop; replies still to
  // come are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closeLocked();
  }

  // The accounting of a connection that has ended (or never started).
  void finish() {
    std::lock_guard lock(core_->mutex);
    --core_->total;
    if (pendingCounted_) --core_->pending;
    pendingCounted_ = false;
    core_->live.erase(this);
  }

 private:
  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    // Wakes a reader blocked in recvmsg and a writer blocked in send; the descriptor itself is
    // closed only once both have stopped, so its number is never reused under them.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    wake_.notify_all();
  }

  void serve() {
    run();
    close();
    // Before the peer's pidfd goes: checks still running use it, and are stopped and waited for here.
    session_.reset();
    if (writer_.joinable()) writer_.join();
    {
      std::lock_guard lock(mutex_);
      fd_.reset();
    }
    finish();
    std::lock_guard lock(core_->mutex);
    --core_->threads;
    core_->threadsEnded.notify_all();
  }

  void run() {
    // Fail closed: no requirement, or one that does not parse, admits nobody.
    if (!hasRequirement_ || object_ == nullptr) return;
    AdmissionRules rules{core_->requirements.get(requirement_), core_->clientGroup, deadline_};
    auto admitted = admitPeer(fd_.get(), rules, core_->signatures);
    if (!admitted) return refuse(admitted.error().message);
    peer_ = std::move(*admitted);

    std::string nonce(kNonceBytes, '\0');
    if (!fillRandom(nonce)) return;
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      return;
    }
    enqueue(encodeFrame(makeChallenge(nonce)));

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
      pendingCounted_ = false;
    }
    if (gate_ != nullptr && !openSession()) return;

    for (;;) {
      while (auto frame = decoder.next()) {
        if (!dispatch(std::move(*frame))) return;
        if (isClosed()) return;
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

  bool isClosed() {
    std::lock_guard lock(mutex_);
    return closed_;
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
    ReplySender send = [reply](const Frame& out) { reply(out); };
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

  // The gate's session for the admitted peer; false when the peer cannot be pinned (it has gone)
  // or the gate fails.
  bool openSession() {
    auto facts = readProcessFacts(peer_.pidfd.get(), peer_.credentials.pid);
    if (!facts) return false;
    ConnectionPeer peer{peer_.credentials, peer_.pidfd.get(), facts->startTime,
                        executablePathOf(peer_.credentials.pid)};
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
    void operator()(const Frame& frame) const {
      if (sent->exchange(true)) return;
      if (auto alive = connection.lock()) alive->enqueue(encodeFrame(frame));
    }
  };

  Replier replier(std::uint64_t id) { return Replier{weak_from_this(), id, std::make_shared<std::atomic<bool>>(false)}; }

  // Writes a reply under the connection's lock without ever blocking on the socket: what the
  // socket takes at once goes straight out, the rest is queued for the writer. A peer that lets
  // more than the outbound limit pile up is cut off.
  void enqueue(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (outbound_.empty() && inFlight_ == 0) {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
          closeLocked();
          return;
        }
        sent += static_cast<std::size_t>(n);
      }
      if (sent == bytes.size()) return;
      bytes.erase(0, sent);
    }
    if (outbound_.size() + inFlight_ + bytes.size() > core_->options.maxOutboundBytes) {
      closeLocked();
      return;
    }
    if (outbound_.empty()) {
      outbound_ = std::move(bytes);
    } else {
      outbound_ += bytes;
    }
    wake_.notify_all();
  }

  void writeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closed_ || !outbound_.empty(); });
      if (closed_) return;
      std::string batch;
      batch.swap(outbound_);
      inFlight_ = batch.size();
      int fd = fd_.get();
      lock.unlock();
      Status sent = sendAll(fd, batch.data(), batch.size());
      lock.lock();
      inFlight_ = 0;
      if (!sent) {
        closeLocked();
        return;
      }
    }
  }

  std::shared_ptr<EndpointCore> core_;
  std::mutex mutex_;  // guards fd_'s lifetime, outbound_, inFlight_, closed_
  std::condition_variable wake_;
  UniqueFd fd_;
  std::string outbound_;
  std::size_t inFlight_ = 0;
  bool closed_ = false;
  std::thread writer_;

  // Set during admission on the accepting thread, read by the connection's thread after resume.
  std::string requirement_;
  bool hasRequirement_ = false;
  PelioHelperProtocol* object_ = nullptr;
  RequestGate* gate_ = nullptr;
  bool resumed_ = false;
  std::unique_ptr<RequestSession> session_;  // the connection's thread only

  bool pendingCounted_ = true;  // under core_->mutex
  Clock::time_point deadline_;
  AdmittedPeer peer_;
};

class UnixListener final : public Listener {
 public:
  UnixListener(std::shared_ptr<EndpointCore> core, UniqueFd listening, UniqueFd wake)
      : core_(std::move(core)), listening_(std::move(listening)), wake_(std::move(wake)) {}

  ~UnixListener() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    std::uint64_t one = 1;
    // An eventfd write of 8 bytes cannot block or fail short here.
    while (::write(wake_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    if (acceptor_.joinable()) acceptor_.join();

    std::vector<std::shared_ptr<UnixConnection>> open;
    {
      std::lock_guard lock(core_->mutex);
      for (auto& [raw, weak] : core_->live) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
    }
    for (auto& connection : open) connection->close();
    open.clear();
    std::unique_lock lock(core_->mutex);
    core_->threadsEnded.wait(lock, [this] { return core_->threads == 0; });
  }

  void setDelegate(ListenerDelegate* delegate) override {
    delegate_ = delegate;
    std::lock_guard lock(core_->mutex);
    core_->delegate = delegate;
  }

  void resume() override {
    if (acceptor_.joinable()) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  [[noreturn]] void run() override {
    resume();
    // Everything happens on the listener's and the connections' threads from here on.
    for (;;) ::pause();
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd ready[2] = {{listening_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(ready, 2, -1);
      if (n < 0) {
        // Only a passing shortage can fail here; serving must not stop for it.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (ready[1].revents != 0) return;
      if (ready[0].revents == 0) continue;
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

  void take(UniqueFd fd) {
    {
      std::lock_guard lock(core_->mutex);
      // Past either cap the connection is closed at once, before anything is read from it.
      if (core_->stopping || core_->total >= core_->options.maxConnections ||
          core_->pending >= core_->options.maxPendingAdmissions) {
        return;
      }
      ++core_->total;
      ++core_->pending;
    }
    // Every chunk must carry its sender, and no descriptors may come with it.
    bool configured = setSocketOption(fd.get(), SOL_SOCKET, SO_PASSCRED, 1) &&
                      setSocketOption(fd.get(), SOL_SOCKET, kSoPassPidfd, 1) &&
                      setSocketOption(fd.get(), SOL_SOCKET, kSoPassRights, 0, true);
    auto connection = std::make_shared<UnixConnection>(core_, std::move(fd));
    {
      std::lock_guard lock(core_->mutex);
      core_->live.emplace(connection.get(), connection);
    }
    bool accepted = false;
    if (configured && delegate_ != nullptr) {
      try {
        accepted = delegate_->shouldAcceptNewConnection(*this, *connection);
      } catch (...) {
        accepted = false;
      }
    }
    // Nothing is read from a connection the delegate refused or did not resume.
    if (!accepted || !connection->resumed() || !connection->start()) {
      connection->close();
      connection->finish();
    }
  }

  std::shared_ptr<EndpointCore> core_;
  UniqueFd listening_;
  UniqueFd wake_;
  ListenerDelegate* delegate_ = nullptr;
  std::thread acceptor_;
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

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return systemError("eventfd");
  std::string anchor = options.anchorPem.empty() ? std::string(compiledInAnchorPem()) : options.anchorPem;
  auto core = std::make_shared<EndpointCore>(options, std::move(anchor));
  core->options.listeningFd = -1;
  if (auto group = groupIdOf(options.clientGroup)) {
    core->clientGroup = *group;
  } else {
    // Fail closed, but say why every client is turned away.
    std::fprintf(stderr, "pelio-helper: %s: no client will be admitted\n", group.error().message.c_str());
  }
  return std::unique_ptr<Listener>(std::make_unique<UnixListener>(std::move(core), std::move(listening), std::move(wake)));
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
