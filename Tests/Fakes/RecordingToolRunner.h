// A tool runner that records each run and answers a scripted status per path, starting nothing.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PelioPlatform/ToolRunner.h"

namespace pelio {

// Thread-safe, since requests may run on several threads at once.
class RecordingToolRunner final : public platform::ToolRunner {
 public:
  struct Run {
    std::string path;
    std::vector<std::string> arguments;
    friend bool operator==(const Run&, const Run&) = default;
  };

  // The status a run of path answers; a path not set answers 0, and -1 answers that it did not start.
  void setStatus(const std::string& path, std::int32_t status) {
    std::lock_guard lock(mutex_);
    statuses_[path] = status;
  }

  std::vector<Run> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

  Result<std::int32_t> run(const std::string& path, const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mutex_);
    runs_.push_back({path, arguments});
    auto it = statuses_.find(path);
    if (it == statuses_.end()) return 0;
    if (it->second == -1) return Error{ENOENT, "posix_spawn " + path + ": scripted not to start"};
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int32_t> statuses_;
  std::vector<Run> runs_;
};

}  // namespace pelio
