// A fixed set of threads that runs one job over a range of indices.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelio::platform {

// The caller's thread takes part in every run, so a pool of one starts no thread at all.
class ReaderPool {
 public:
  explicit ReaderPool(unsigned threads);
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // The threads a run uses, the caller's included.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls job(worker, index) for every index below count, each once, and returns when all are done.
  // worker is below size(); the caller's thread is worker 0.
  void run(std::size_t count, const std::function<void(unsigned, std::size_t)>& job);

 private:
  void drain(unsigned worker);
  void workLoop(unsigned worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(unsigned, std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace pelio::platform
