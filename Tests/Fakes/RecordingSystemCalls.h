// System calls that record what they were asked and answer from a script, touching no process.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "PelioPlatform/SystemCalls.h"

namespace pelio {

// Thread-safe, since requests may run on several threads at once.
class RecordingSystemCalls final : public platform::SystemCalls {
 public:
  enum class Kind : std::uint8_t { kKill = 0, kSetPriority = 1 };
  struct Call {
    Kind kind;
    std::int32_t pid;
    std::int32_t value;  // the signal, or the priority
    friend bool operator==(const Call&, const Call&) = default;
  };

  // What every call answers: 0 or an errno value.
  void setResult(int result) {
    std::lock_guard lock(mutex_);
    result_ = result;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  int kill(std::int32_t pid, std::int32_t signal) override { return record({Kind::kKill, pid, signal}); }
  int setpriority(std::int32_t pid, std::int32_t priority) override {
    return record({Kind::kSetPriority, pid, priority});
  }

 private:
  int record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return result_;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int result_ = 0;
};

}  // namespace pelio
