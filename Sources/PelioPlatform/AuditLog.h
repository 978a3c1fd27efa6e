// The audit trail: one structured entry per control request and per refused connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pelio::platform {

// Fields in upper case ("PEER_PID", "DECISION") with their values, and a line a person reads.
struct AuditEntry {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class AuditLog {
 public:
  virtual ~AuditLog();
  // Writes the entry, or drops it when the log cannot take it; never blocks for long, never throws.
  // Safe from several threads at once.
  virtual void record(const AuditEntry& entry) = 0;
};

// The journal when one runs (sd_journal_send, fields as given plus MESSAGE, PRIORITY and
// SYSLOG_IDENTIFIER), else standard error, one line per entry: "pelio-helper audit: MESSAGE KEY=VALUE
// ...", where a value holding anything but printable ASCII other than space, '"' and '\' is quoted
// and escaped ("\n", "\x01"), so no client text can forge a line.
std::unique_ptr<AuditLog> makeAuditLog();

// The entry as one line of standard error, without the line end.
std::string formatAuditLine(const AuditEntry& entry);

// Client text in an entry is cut to this many bytes, on a character boundary.
inline constexpr std::size_t kAuditTextBytes = 256;

// The entry with every value (and the message) longer than kAuditTextBytes cut to it, and for each
// cut value KEY_LENGTH (its full length in bytes) and KEY_SHA256 (the digest of the whole value, in
// hex) after it; MESSAGE_LENGTH and MESSAGE_SHA256 for the message. A short entry stays as it is.
AuditEntry boundAuditEntry(AuditEntry entry);

// What the limiter lets through of each user, the user being the entry's PEER_UID.
struct AuditLimits {
  // Entries of a kind other than a control request (refused admissions, cut connections) a user
  // may write in a window, per kind.
  std::size_t burst = 20;
  // Bytes (of entries as formatAuditLine writes them) a user may write in a window, per kind.
  std::size_t bytesPerWindow = 64 * 1024;
  std::chrono::steady_clock::duration window = std::chrono::seconds(1);
};

// Passes entries on to another log, each bounded by boundAuditEntry, kind by kind of each PEER_UID
// so that neither one user's flood nor one kind of entry hides another:
// - a control request (an entry whose REQUEST is a request's name) is never held back by a count;
//   one the helper acted on (DECISION=allowed) is always written; any other one is written while
//   its user is within the window's byte budget;
// - refused admissions (REQUEST=admission), cut connections (REQUEST=connection) and entries
//   without a REQUEST are each a kind of their own, written while their user is within both the
//   burst and the byte budget of that kind.
// What is held back is counted and, once its window is over, summarized by one entry for that uid
// and kind ("N refused admissions of uid U suppressed", SUPPRESSED=N, REQUEST as the kind's).
class RateLimitedAuditLog final : public AuditLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimitedAuditLog(std::unique_ptr<AuditLog> next, std::size_t burst = 20,
                      std::chrono::steady_clock::duration window = std::chrono::seconds(1));
  // The clock is read on every entry; tests pass their own.
  RateLimitedAuditLog(std::unique_ptr<AuditLog> next, AuditLimits limits, Clock clock = {});
  // Writes the summaries still owed.
  ~RateLimitedAuditLog() override;

  void record(const AuditEntry& entry) override;

 private:
  struct Bucket {
    std::chrono::steady_clock::time_point windowStart{};
    std::size_t inWindow = 0;
    std::size_t bytesInWindow = 0;
    std::size_t suppressed = 0;
  };
  // The uid and the kind: "request" for control requests, else the REQUEST value ("" for none).
  using BucketKey = std::pair<std::string, std::string>;
  void summarize(std::stop_token stop);
  // Writes the summaries of the windows that ended by now (all of them when `all`); called with
  // mutex_ held, which it holds again on return.
  void flushLocked(std::unique_lock<std::mutex>& lock, bool all);
  std::chrono::steady_clock::time_point now() const;

  std::unique_ptr<AuditLog> next_;
  const AuditLimits limits_;
  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::map<BucketKey, Bucket> buckets_;
  std::jthread summarizer_;
};

}  // namespace pelio::platform
