// Threads that each run one job at a time and, between jobs, wait a while for the next: a client
// that connects again and again is served on a thread kept from its last connection instead of a
// new one each time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace pelio::platform {

class WorkerThreads {
 public:
  // At most maxIdle threads wait for work at once, each for idleLifetime at most; a thread that
  // finds no job by then ends. With a lifetime of zero every thread ends with its job.
  WorkerThreads(std::size_t maxIdle, std::chrono::steady_clock::duration idleLifetime);
  // Waits for the jobs under way, then ends every thread.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs job on a waiting thread, or on a new one when none waits; false when no thread could be
  // started, and then the job is not run. The job is destroyed on its thread once it has run, and
  // must not throw.
  bool run(std::function<void()> job);

  // Threads that have not ended: running a job or waiting for one.
  std::size_t threads() const;
  // Threads waiting for a job, none handed to them yet.
  std::size_t idle() const;
  // Threads ever started.
  std::size_t started() const;

 private:
  void work(std::function<void()> job);
  // Under mutex_: joins the threads that have said they end.
  void joinEnded(std::unique_lock<std::mutex>& lock);

  const std::size_t maxIdle_;
  const std::chrono::steady_clock::duration idleLifetime_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // handed to waiting threads, at most one each
  std::size_t idle_ = 0;                    // threads waiting, less the jobs handed to them
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that have left their loop, to be joined
  std::size_t started_ = 0;
  bool stopping_ = false;
};

}  // namespace pelio::platform
