// Work run once after a delay: how the helper notices that it has been left idle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace pelio {

// Holds at most one piece of work at a time. Thread-safe.
class Timer {
 public:
  virtual ~Timer() = default;

  // Runs work once, delay from now, on a thread of the timer; work scheduled earlier and not yet
  // started is dropped. Does nothing once stop() has been called.
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Drops the work not yet started and waits for work that has; schedule() does nothing from then
  // on. Must not be called from the work itself.
  virtual void stop() = 0;
};

// A timer over a thread of its own that waits on the steady clock, so that setting the wall clock
// moves no deadline. Destroying it stops it.
std::unique_ptr<Timer> makeThreadTimer();

}  // namespace pelio
