// Accepting, the waiting room and the start of connections, one user at a time.
#include "UnixListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "PeerSocket.h"
#include "UnixConnection.h"
#include "WorkerThreads.h"

namespace pelio::platform::endpoint {
namespace {

class UnixListener final : public Listener {
 public:
  UnixListener(std::shared_ptr<EndpointCore> core, UniqueFd listening)
      : core_(std::move(core)),
        listening_(std::move(listening)),
        workers_(std::make_unique<WorkerThreads>(core_->options.idleConnectionThreads,
                                                 core_->options.idleConnectionThreadLifetime)) {}

  ~UnixListener() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->ring();
    if (acceptor_.joinable()) acceptor_.join();
    // Connections that still wait were never started: they go with their descriptors.
    waiting_.clear();
    for (auto& [raw, connection] : served_) connection->close();
    // Joins every connection thread; a handler that is running is waited for.
    workers_.reset();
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

  // Lets the connections that have ended go. Their threads hold their own reference until they
  // are done with them, and then wait for the next connection or end.
  void reapEnded() {
    std::vector<UnixConnection*> ended;
    {
      std::lock_guard lock(core_->mutex);
      ended.swap(core_->ended);
    }
    for (UnixConnection* raw : ended) {
      if (evicted_.erase(raw) > 0) {
        std::lock_guard lock(core_->mutex);
        auto closing = evicting_.find(raw->uid());
        if (closing != evicting_.end() && --closing->second == 0) evicting_.erase(closing);
      }
      served_.erase(raw);
    }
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
    std::lock_guard lock(core_->mutex);
    core_->waiting = ++waitingCount_;
  }

  // Starts waiting connections while there are slots: one per user a round, users holding fewer
  // connections first and, among those holding as many, beginning after the user served last, so
  // no user's queue holds up another's and a user with none is served first. With every slot
  // taken, makes room for the users that hold too few.
  void startWaiting() {
    const EndpointOptions& options = core_->options;
    std::lock_guard lock(core_->mutex);
    for (bool started = true; started && !waiting_.empty();) {
      started = false;
      std::vector<std::uint32_t> round;
      for (auto it = waiting_.upper_bound(lastStarted_); it != waiting_.end(); ++it) round.push_back(it->first);
      for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= lastStarted_; ++it) round.push_back(it->first);
      std::stable_sort(round.begin(), round.end(), [this](std::uint32_t a, std::uint32_t b) { return held(a) < held(b); });
      for (std::uint32_t uid : round) {
        if (core_->pending >= options.maxPendingAdmissions) return;
        if (core_->open >= options.maxConnections) return makeRoom(round);
        auto slots = core_->users.try_emplace(uid).first;
        if (slots->second.open >= options.maxConnectionsPerUser ||
            slots->second.pending >= options.maxPendingAdmissionsPerUser) {
          continue;
        }
        auto queue = waiting_.find(uid);
        auto connection = std::move(queue->second.front());
        queue->second.pop_front();
        if (queue->second.empty()) waiting_.erase(queue);
        core_->waiting = --waitingCount_;
        lastStarted_ = uid;
        if (start(std::move(connection), slots)) started = true;
      }
    }
  }

  // Under core_->mutex: the connections the user holds, less those being closed to make room.
  std::size_t held(std::uint32_t uid) const {
    auto slots = core_->users.find(uid);
    std::size_t open = slots == core_->users.end() ? 0 : slots->second.open;
    auto closing = evicting_.find(uid);
    return open - (closing == evicting_.end() ? 0 : std::min(open, closing->second));
  }

  // Under core_->mutex, with every slot taken: for each waiting user that holds fewer connections
  // than the user holding the most, less one, that user's longest-idle admitted connection (its
  // least recently busy one when none is idle) is closed; one closing at a time for each.
  void makeRoom(const std::vector<std::uint32_t>& waitingUsers) {
    std::size_t closing = 0;
    for (const auto& [uid, count] : evicting_) closing += count;
    for (std::uint32_t uid : waitingUsers) {
      std::uint32_t heaviest = uid;
      std::size_t most = 0;
      for (const auto& [holder, slots] : core_->users) {
        if (held(holder) > most) {
          most = held(holder);
          heaviest = holder;
        }
      }
      if (most <= held(uid) + 1) continue;
      // A closing already under way makes the room for one waiting user.
      if (closing > 0) {
        --closing;
        continue;
      }
      UnixConnection* victim = nullptr;
      std::pair<bool, Clock::time_point> victimRank{};
      for (auto& [raw, connection] : served_) {
        if (raw->uid() != heaviest || evicted_.contains(raw)) continue;
        auto rank = raw->evictionRank();
        if (!rank) continue;
        if (victim == nullptr || *rank < victimRank) {
          victim = raw;
          victimRank = *rank;
        }
      }
      if (victim == nullptr) continue;
      evicted_.insert(victim);
      ++evicting_[heaviest];
      victim->cut("closed to make room for uid " + std::to_string(uid) + ", which held " +
                  std::to_string(held(uid)) + " connections");
    }
  }

  // Under core_->mutex: takes the slots and starts the connection on a kept thread or a new one;
  // false (the connection closed, the slots given back) when no thread could be made.
  bool start(std::shared_ptr<UnixConnection> connection, std::map<std::uint32_t, UserSlots>::iterator slots) {
    ++core_->open;
    ++core_->pending;
    ++slots->second.open;
    ++slots->second.pending;
    connection->prepare(slots->second.flow, workers_.get());
    bool running = false;
    try {
      served_[connection.get()] = connection;
      running = workers_->run([connection] { connection->serve(); });
    } catch (const std::exception&) {
    }
    if (!running) {
      served_.erase(connection.get());
      --core_->open;
      --core_->pending;
      --slots->second.open;
      --slots->second.pending;
      if (slots->second.open == 0) core_->users.erase(slots);
      connection->close();
      return false;
    }
    return true;
  }

  std::shared_ptr<EndpointCore> core_;
  UniqueFd listening_;
  ListenerDelegate* delegate_ = nullptr;
  // Only the accepting thread touches these while it runs, and the destructor once it has ended.
  std::unordered_map<UnixConnection*, std::shared_ptr<UnixConnection>> served_;
  std::map<std::uint32_t, std::deque<std::shared_ptr<UnixConnection>>> waiting_;
  std::size_t waitingCount_ = 0;
  // Connections being closed to make room, and how many of each user; under core_->mutex.
  std::unordered_set<UnixConnection*> evicted_;
  std::map<std::uint32_t, std::size_t> evicting_;
  std::uint32_t lastStarted_ = 0;
  // Serve the started connections; reset by the destructor, which waits for them.
  std::unique_ptr<WorkerThreads> workers_;
  std::jthread acceptor_;
};

}  // namespace

std::unique_ptr<Listener> makeUnixListener(std::shared_ptr<EndpointCore> core, UniqueFd listening) {
  return std::make_unique<UnixListener>(std::move(core), std::move(listening));
}

}  // namespace pelio::platform::endpoint
