// A serial executor over one worker thread.
#include "SerialQueue.h"

#include <utility>

namespace pelio {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { drain(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(work));
  }
  wake_.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::drain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;  // stopping, and nothing left to run
    auto work = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace pelio
