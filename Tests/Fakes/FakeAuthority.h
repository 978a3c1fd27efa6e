// An authority that answers from a script and records what it was asked.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PelioPlatform/Authority.h"

namespace pelio {

// Thread-safe. Every action is answered `denied` unless scripted. While held, every question
// waits until release() or until its stop is requested (then it answers `failed`, as the real one).
class FakeAuthority final : public platform::Authority {
 public:
  struct Question {
    platform::AuthorizationSubject subject;
    std::string action;
    platform::AuthorizationDetails details;
    bool allowUserInteraction = false;
  };

  void answer(std::string_view action, platform::AuthorizationDecision decision) {
    std::lock_guard lock(mutex_);
    answers_[std::string(action)] = decision;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  // Waits until n questions have been asked (at most a few seconds, so a broken test ends).
  bool waitForQuestions(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return questions_.size() >= n; });
  }

  std::vector<Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

  std::size_t stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  platform::AuthorizationDecision checkAuthorization(const platform::AuthorizationSubject& subject,
                                                     std::string_view actionId,
                                                     const platform::AuthorizationDetails& details,
                                                     bool allowUserInteraction, std::chrono::milliseconds,
                                                     std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      questions_.push_back(Question{subject, std::string(actionId), details, allowUserInteraction});
      changed_.notify_all();
    }
    // Registered without the lock: a stop already requested runs the callback at once.
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_ || stop.stop_requested(); });
    if (stop.stop_requested()) {
      ++stopped_;
      return platform::AuthorizationDecision::failed;
    }
    auto found = answers_.find(std::string(actionId));
    return found == answers_.end() ? platform::AuthorizationDecision::denied : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, platform::AuthorizationDecision> answers_;
  std::vector<Question> questions_;
  bool held_ = false;
  std::size_t stopped_ = 0;
};

}  // namespace pelio
