// A timer whose time passes only when a test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "PelioHelper/Timer.h"

namespace pelio {

// The test keeps this; what it makes goes to the code under test, and both see the same work.
// Thread-safe.
class FakeTimer {
 public:
  // A timer that records its work here; it may outlive this or be outlived by it.
  std::unique_ptr<Timer> make() { return std::make_unique<Handle>(state_); }

  // Runs the work scheduled last, on the calling thread, as if its delay had passed; false when
  // none is waiting (never scheduled, already run, or dropped by stop()).
  bool fire() {
    std::optional<std::function<void()>> work;
    {
      std::lock_guard lock(state_->mutex);
      work.swap(state_->work);
    }
    if (!work) return false;
    (*work)();
    return true;
  }
  bool pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->work.has_value();
  }
  bool stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }
  // Waits, up to timeout, until work is scheduled (work scheduled on another thread, say); true
  // when some is.
  bool waitUntilPending(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->scheduled.wait_for(lock, timeout, [this] { return state_->work.has_value(); });
  }
  // The delay of every schedule() call, in order.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(state_->mutex);
    return state_->delays;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable scheduled;
    std::optional<std::function<void()>> work;
    std::vector<std::chrono::milliseconds> delays;
    bool stopped = false;
  };

  class Handle final : public Timer {
   public:
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped) return;
      state_->work = std::move(work);
      state_->delays.push_back(delay);
      state_->scheduled.notify_all();
    }
    void stop() override {
      std::lock_guard lock(state_->mutex);
      state_->stopped = true;
      state_->work.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelio
