// The reader threads of the /proc source.
#include "PelioPlatform/linux/ReaderPool.h"

namespace pelio::platform {

ReaderPool::ReaderPool(unsigned threads) {
  for (unsigned worker = 1; worker < threads; ++worker) {
    workers_.emplace_back([this, worker] { workLoop(worker); });
  }
}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : workers_) thread.join();
}

void ReaderPool::run(std::size_t count, const std::function<void(unsigned, std::size_t)>& job) {
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    count_ = count;
    next_.store(0);
    busy_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  drain(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
  job_ = nullptr;
}

void ReaderPool::drain(unsigned worker) {
  for (;;) {
    const std::size_t index = next_.fetch_add(1);
    if (index >= count_) return;
    (*job_)(worker, index);
  }
}

void ReaderPool::workLoop(unsigned worker) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    drain(worker);
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    done_.notify_one();
  }
}

}  // namespace pelio::platform
