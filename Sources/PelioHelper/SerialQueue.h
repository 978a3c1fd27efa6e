// A serial executor: one worker thread runs submitted work items one at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pelio {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the items already submitted, then stops the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues work and returns at once; work runs later on the worker thread.
  void async(std::function<void()> work);
  // True on the worker thread while it runs an item.
  bool isCurrent() const;
  const std::string& label() const { return label_; }

 private:
  void drain();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace pelio
