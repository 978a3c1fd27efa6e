// The line format of audit entries and the limit that turns a flood into counts.
#include "AuditLog.h"

#include <openssl/evp.h>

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

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "unavailable";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// At most kAuditTextBytes of the text, never ending inside a UTF-8 sequence that began before the cut.
std::string_view cutText(std::string_view text) {
  if (text.size() <= kAuditTextBytes) return text;
  std::size_t end = kAuditTextBytes;
  // Back over continuation bytes to the lead byte of the character the cut falls in (at most three).
  for (std::size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  return text.substr(0, end);
}

bool isControlRequest(std::string_view request) {
  return !request.empty() && request != "admission" && request != "connection";
}

std::string summaryOf(const std::string& kind, const std::string& uid, const std::string& count) {
  if (kind == "request") return count + " control requests of uid " + uid + " over its audit budget not written";
  if (kind == "admission") return count + " refused admissions of uid " + uid + " suppressed";
  if (kind == "connection") return count + " cut connections of uid " + uid + " suppressed";
  return count + " audit entries of uid " + uid + " suppressed";
}

}  // namespace

AuditLog::~AuditLog() = default;

AuditEntry boundAuditEntry(AuditEntry entry) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(entry.fields.size());
  auto cut = [](const std::string& key, std::string& value, auto& out) {
    const std::size_t length = value.size();
    std::string digest = sha256Hex(value);
    value.resize(cutText(value).size());
    out.emplace_back(key + "_LENGTH", std::to_string(length));
    out.emplace_back(key + "_SHA256", std::move(digest));
  };
  std::vector<std::pair<std::string, std::string>> messageFields;
  if (entry.message.size() > kAuditTextBytes) cut("MESSAGE", entry.message, messageFields);
  for (auto& [key, value] : entry.fields) {
    if (value.size() <= kAuditTextBytes) {
      fields.emplace_back(std::move(key), std::move(value));
      continue;
    }
    std::string name = key;
    fields.emplace_back(std::move(key), std::move(value));
    std::vector<std::pair<std::string, std::string>> extra;
    cut(name, fields.back().second, extra);
    for (auto& field : extra) fields.push_back(std::move(field));
  }
  for (auto& field : messageFields) fields.push_back(std::move(field));
  entry.fields = std::move(fields);
  return entry;
}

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
    : RateLimitedAuditLog(std::move(next), AuditLimits{burst, AuditLimits{}.bytesPerWindow, window}) {}

RateLimitedAuditLog::RateLimitedAuditLog(std::unique_ptr<AuditLog> next, AuditLimits limits, Clock clock)
    : next_(std::move(next)), limits_(limits), clock_(std::move(clock)) {
  summarizer_ = std::jthread([this](std::stop_token stop) { summarize(stop); });
}

RateLimitedAuditLog::~RateLimitedAuditLog() {
  summarizer_.request_stop();
  if (summarizer_.joinable()) summarizer_.join();
  std::unique_lock lock(mutex_);
  flushLocked(lock, true);
}

std::chrono::steady_clock::time_point RateLimitedAuditLog::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void RateLimitedAuditLog::record(const AuditEntry& original) {
  AuditEntry entry = boundAuditEntry(original);
  std::string uid, request, decision;
  for (const auto& [key, value] : entry.fields) {
    if (key == "PEER_UID") uid = value;
    if (key == "REQUEST") request = value;
    if (key == "DECISION") decision = value;
  }
  const bool control = isControlRequest(request);
  const BucketKey key{uid, control ? std::string("request") : request};
  const std::size_t cost = formatAuditLine(entry).size() + 1;
  std::unique_lock lock(mutex_);
  const auto time = now();
  {
    Bucket& bucket = buckets_[key];
    if (time - bucket.windowStart >= limits_.window) {
      // A window of this uid that ended with a count owes its summary first.
      if (bucket.suppressed > 0) flushLocked(lock, false);
      Bucket& fresh = buckets_[key];
      fresh.windowStart = time;
      fresh.inWindow = 0;
      fresh.bytesInWindow = 0;
    }
  }
  Bucket& current = buckets_[key];
  const bool withinBytes = current.bytesInWindow + cost <= limits_.bytesPerWindow;
  // What the helper did is always written; what it refused is dropped to a count only when the
  // user's budget is spent.
  const bool keep = control ? (decision == "allowed" || withinBytes) : (withinBytes && current.inWindow < limits_.burst);
  if (!keep) {
    if (current.suppressed++ == 0) wake_.notify_all();
    return;
  }
  ++current.inWindow;
  current.bytesInWindow += cost;
  lock.unlock();
  next_->record(entry);
}

void RateLimitedAuditLog::flushLocked(std::unique_lock<std::mutex>& lock, bool all) {
  const auto time = now();
  std::vector<AuditEntry> summaries;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Bucket& bucket = it->second;
    const bool ended = time - bucket.windowStart >= limits_.window;
    if (bucket.suppressed > 0 && (ended || all)) {
      const auto& [uid, kind] = it->first;
      const std::string count = std::to_string(bucket.suppressed);
      AuditEntry summary{summaryOf(kind, uid, count), {{"PEER_UID", uid}, {"SUPPRESSED", count}}};
      if (!kind.empty()) summary.fields.emplace_back("REQUEST", kind == "request" ? "control" : kind);
      summaries.push_back(std::move(summary));
      bucket.suppressed = 0;
    }
    // Buckets of quiet uids go, so the map holds only the uids of the last window.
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
    // Asleep until some count is owed, then awake once a window until none is.
    const bool owed = std::any_of(buckets_.begin(), buckets_.end(), [](const auto& b) { return b.second.suppressed > 0; });
    if (!owed) {
      wake_.wait(lock, stop, [this] {
        return std::any_of(buckets_.begin(), buckets_.end(), [](const auto& b) { return b.second.suppressed > 0; });
      });
      continue;
    }
    wake_.wait_for(lock, stop, limits_.window, [] { return false; });
    if (stop.stop_requested()) return;
    flushLocked(lock, false);
  }
}

}  // namespace pelio::platform
