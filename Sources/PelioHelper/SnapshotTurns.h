// Snapshot requests waiting for the next sample, kept by user and handed out a round at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace pelio {

// The requests that wait for the next sample, each user's in the order they came. A round takes
// all of them, ordered one request of each user in turn, so that one user's many requests delay
// another's by at most one reply each; the user who came first in a round comes last in the next.
template <typename Request>
class SnapshotTurns {
 public:
  // True when nothing waited before: a round must be started for it.
  bool add(std::uint32_t uid, Request request) {
    std::lock_guard lock(mutex_);
    const bool first = waiting_.empty();
    waiting_[uid].push_back(std::move(request));
    return first;
  }

  // Everything that waits, users in turn. Empty when nothing waits.
  std::vector<Request> takeRound() {
    std::map<std::uint32_t, std::deque<Request>> taken;
    std::uint32_t after = 0;
    {
      std::lock_guard lock(mutex_);
      taken.swap(waiting_);
      after = lastFirst_;
      if (!taken.empty()) {
        auto next = taken.upper_bound(lastFirst_);
        lastFirst_ = (next == taken.end() ? taken.begin() : next)->first;
      }
    }
    std::vector<std::deque<Request>*> users;
    for (auto it = taken.upper_bound(after); it != taken.end(); ++it) users.push_back(&it->second);
    for (auto it = taken.begin(); it != taken.end() && it->first <= after; ++it) users.push_back(&it->second);
    std::vector<Request> round;
    for (bool more = true; more;) {
      more = false;
      for (auto* queue : users) {
        if (queue->empty()) continue;
        round.push_back(std::move(queue->front()));
        queue->pop_front();
        more = more || !queue->empty();
      }
    }
    return round;
  }

  // Puts requests of a round back, ahead of those of their users that came since; true when
  // nothing else waited (a round must be started for them).
  bool putBack(std::vector<std::pair<std::uint32_t, Request>> requests) {
    std::lock_guard lock(mutex_);
    const bool first = waiting_.empty();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) waiting_[it->first].push_front(std::move(it->second));
    return first && !requests.empty();
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::deque<Request>> waiting_;
  std::uint32_t lastFirst_ = 0;  // the user who came first in the last round
};

}  // namespace pelio
