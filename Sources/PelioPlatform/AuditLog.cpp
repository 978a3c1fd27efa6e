// The line format of audit entries and the limit that turns a flood into counts.
#include "AuditLog.h"

#include <algorithm>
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
  flushLocked(lock, true);
}

void RateLimitedAuditLog::record(const AuditEntry& entry) {
  std::string uid;
  for (const auto& [key, value] : entry.fields) {
    if (key == "PEER_UID") uid = value;
  }
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  Bucket& bucket = buckets_[uid];
  if (now - bucket.windowStart >= window_) {
    // A window of this uid that ended with a count owes its summary first.
    if (bucket.suppressed > 0) flushLocked(lock, false);
    Bucket& fresh = buckets_[uid];
    fresh.windowStart = now;
    fresh.inWindow = 0;
  }
  Bucket& current = buckets_[uid];
  if (current.inWindow >= burst_) {
    if (current.suppressed++ == 0) wake_.notify_all();
    return;
  }
  ++current.inWindow;
  lock.unlock();
  next_->record(entry);
}

void RateLimitedAuditLog::flushLocked(std::unique_lock<std::mutex>& lock, bool all) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<AuditEntry> summaries;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Bucket& bucket = it->second;
    const bool ended = now - bucket.windowStart >= window_;
    if (bucket.suppressed > 0 && (ended || all)) {
      const std::string count = std::to_string(bucket.suppressed);
      summaries.push_back(AuditEntry{count + " audit entries of uid " + it->first + " suppressed",
                                     {{"PEER_UID", it->first}, {"SUPPRESSED", count}}});
      bucket.suppressed = 0;
    }
    // Buckets of quiet uids go, so the map holds only the uids of the last second.
    if (ended && bucket.suppressed == 0) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  if (summaries.empty()) return;
  lock.unlock();
  for (const auto& summary : summaries) next_->record(summary);
  lock.lock();
}

void RateLimitedAuditLog::summarize(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Asleep until some count is owed, then awake once a second until none is.
    const bool owed = std::any_of(buckets_.begin(), buckets_.end(), [](const auto& b) { return b.second.suppressed > 0; });
    if (!owed) {
      wake_.wait(lock, stop, [this] {
        return std::any_of(buckets_.begin(), buckets_.end(), [](const auto& b) { return b.second.suppressed > 0; });
      });
      continue;
    }
    wake_.wait_for(lock, stop, window_, [] { return false; });
    if (stop.stop_requested()) return;
    flushLocked(lock, false);
  }
}

}  // namespace pelio::platform
