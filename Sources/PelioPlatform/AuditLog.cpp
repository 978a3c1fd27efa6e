// The line format of audit entries and the limit that turns a flood into counts.
#include "AuditLog.h"

#include <cstdio>

namespace pelio::platform {
namespace {

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\\') return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view value) {
  if (!needsQuoting(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

AuditLog::~AuditLog() = default;

std::string formatAuditLine(const AuditEntry& entry) {
  std::string line = "pelio-helper audit: ";
  appendValue(line, entry.message);
  for (const auto& [key, value] : entry.fields) {
    line += ' ';
    line += key;
    line += '=';
    appendValue(line, value);
  }
  return line;
}

RateLimitedAuditLog::RateLimitedAuditLog(std::unique_ptr<AuditLog> next, std::size_t burst,
                                         std::chrono::steady_clock::duration window)
    : next_(std::move(next)), burst_(burst), window_(window) {
  summarizer_ = std::jthread([this](std::stop_token stop) { summarize(stop); });
}

RateLimitedAuditLog::~RateLimitedAuditLog() {
  summarizer_.request_stop();
  if (summarizer_.joinable()) summarizer_.join();
  std::unique_lock lock(mutex_);
  flushLocked(lock);
}

void RateLimitedAuditLog::record(const AuditEntry& entry) {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - windowStart_ >= window_) {
    flushLocked(lock);
    lock.lock();
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= burst_) {
    if (suppressed_++ == 0) wake_.notify_all();
    return;
  }
  ++inWindow_;
  lock.unlock();
  next_->record(entry);
}

void RateLimitedAuditLog::flushLocked(std::unique_lock<std::mutex>& lock) {
  const std::size_t count = suppressed_;
  suppressed_ = 0;
  lock.unlock();
  if (count == 0) return;
  next_->record(AuditEntry{std::to_string(count) + " audit entries suppressed", {{"SUPPRESSED", std::to_string(count)}}});
}

void RateLimitedAuditLog::summarize(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    wake_.wait(lock, stop, [this] { return suppressed_ > 0; });
    if (stop.stop_requested()) return;
    // The count is written once the window it belongs to is over.
    const auto due = windowStart_ + window_;
    if (wake_.wait_until(lock, stop, due, [] { return false; }); stop.stop_requested()) return;
    if (std::chrono::steady_clock::now() < windowStart_ + window_) continue;
    flushLocked(lock);
    lock.lock();
  }
}

}  // namespace pelio::platform
