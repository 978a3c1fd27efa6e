// System calls that record what they were asked and answer from a script, touching no process.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PelioPlatform/SystemCalls.h"

namespace pelio {

// Thread-safe, since requests may run on several threads at once. Every pid names a process owned
// by root at nice 0 unless the script says otherwise.
class RecordingSystemCalls final : public platform::SystemCalls {
 public:
  enum class Kind : std::uint8_t { kKill = 0, kSetPriority = 1 };
  struct Call {
    Kind kind;
    std::int32_t pid;
    std::int32_t value;  // the signal, or the priority
    friend bool operator==(const Call&, const Call&) = default;
  };

  // What every signal and priority call answers: 0 or an errno value.
  void setResult(int result) {
    std::lock_guard lock(mutex_);
    result_ = result;
  }

  // A process as a script gives it: its uids, the highest nice of its threads, named "target".
  static platform::ProcessFacts facts(std::uint32_t real, std::uint32_t effective, std::uint32_t saved,
                                      std::int32_t nice = 0) {
    platform::ProcessFacts f;
    f.realUid = real;
    f.effectiveUid = effective;
    f.savedUid = saved;
    f.name = "target";
    f.highestNice = nice;
    return f;
  }

  // What describe() answers for pid.
  void setProcess(std::int32_t pid, platform::ProcessFacts facts) {
    std::lock_guard lock(mutex_);
    processes_[pid] = std::move(facts);
  }

  // Makes openProcess(pid) fail with code (ESRCH: no such process).
  void setAbsent(std::int32_t pid, int code = ESRCH) {
    std::lock_guard lock(mutex_);
    absent_[pid] = code;
  }

  void setProcessId(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    self_ = pid;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The pids openProcess was asked for, in order.
  std::vector<std::int32_t> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::int32_t processId() override {
    std::lock_guard lock(mutex_);
    return self_;
  }

  Result<platform::ProcessHandle> openProcess(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(pid);
    if (auto found = absent_.find(pid); found != absent_.end()) return Error{found->second, "scripted absence"};
    return platform::ProcessHandle{pid, platform::UniqueFd()};
  }

  Result<platform::ProcessFacts> describe(const platform::ProcessHandle& process) override {
    std::lock_guard lock(mutex_);
    if (auto found = processes_.find(process.pid); found != processes_.end()) return found->second;
    platform::ProcessFacts facts;
    facts.name = "process" + std::to_string(process.pid);
    return facts;
  }

  Status sendSignal(const platform::ProcessHandle& process, std::int32_t signal) override {
    return record({Kind::kKill, process.pid, signal});
  }
  Status setpriority(const platform::ProcessHandle& process, std::int32_t priority) override {
    return record({Kind::kSetPriority, process.pid, priority});
  }

  std::string userName(std::uint32_t uid) override { return "user" + std::to_string(uid); }

 private:
  Status record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (result_ == 0) return success();
    return Error{result_, "scripted failure"};
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::int32_t> opened_;
  std::map<std::int32_t, platform::ProcessFacts> processes_;
  std::map<std::int32_t, int> absent_;
  std::int32_t self_ = 1000000;
  int result_ = 0;
};

}  // namespace pelio
