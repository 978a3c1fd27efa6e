// A terminal for the live view that plays scripted events and records every frame drawn.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pelioctl-view/TopView.h"

namespace pelio {

class FakeTopTerminal final : public TopTerminal {
 public:
  struct Frame {
    Size size;
    std::vector<std::string> lines;
    std::vector<TopStyle> styles;
  };
  // One scripted answer to waitForEvent: an event, nullopt for "the wait timed out", or a resize
  // to the given size (delivered as kTopKeyResize).
  struct Step {
    Step(std::optional<int> event) : event(event) {}
    static Step resize(Size size) {
      Step step(std::nullopt);
      step.resizeTo = size;
      return step;
    }
    std::optional<int> event;
    std::optional<Size> resizeTo;
  };

  explicit FakeTopTerminal(Size size = {80, 24}) : size_(size) {}

  void script(std::vector<Step> steps) { steps_.assign(steps.begin(), steps.end()); }

  Size size() override { return size_; }
  void draw(const std::vector<TopLine>& lines) override {
    Frame frame{size_, {}, {}};
    for (const TopLine& line : lines) {
      frame.lines.push_back(line.text);
      frame.styles.push_back(line.style);
    }
    frames_.push_back(std::move(frame));
  }
  std::optional<int> waitForEvent(std::chrono::milliseconds timeout) override {
    waits_.push_back(timeout);
    // Past the script the user quits, so a view that ignores its script cannot run for ever.
    if (steps_.empty()) return 'q';
    Step step = steps_.front();
    steps_.pop_front();
    if (step.resizeTo) {
      size_ = *step.resizeTo;
      return kTopKeyResize;
    }
    return step.event;
  }

  void suspend() override {
    if (journal) journal->push_back("screen suspended");
    ++suspends_;
  }
  void resume() override {
    if (journal) journal->push_back("screen restored");
    ++resumes_;
  }

  // Where suspend and resume are written, in order with whatever else a test writes there.
  std::vector<std::string>* journal = nullptr;
  int suspends() const { return suspends_; }
  int resumes() const { return resumes_; }
  const std::vector<Frame>& frames() const { return frames_; }
  const std::vector<std::chrono::milliseconds>& waits() const { return waits_; }
  bool scriptDone() const { return steps_.empty(); }

 private:
  Size size_;
  std::deque<Step> steps_;
  std::vector<Frame> frames_;
  std::vector<std::chrono::milliseconds> waits_;
  int suspends_ = 0;
  int resumes_ = 0;
};

}  // namespace pelio
