// The audit trail: one structured entry per control request and per refused connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

// Passes entries on to another log, at most `burst` a second for each PEER_UID (so a flood of one
// user hides nobody else's entries); those past it are counted and, once that second is over,
// summarized by one entry for that uid ("N audit entries of uid U suppressed", SUPPRESSED=N).
class RateLimitedAuditLog final : public AuditLog {
 public:
  RateLimitedAuditLog(std::unique_ptr<AuditLog> next, std::size_t burst = 20,
                      std::chrono::steady_clock::duration window = std::chrono::seconds(1));
  // Writes the summaries still owed.
  ~RateLimitedAuditLog() override;

  void record(const AuditEntry& entry) override;

 private:
  struct Bucket {
    std::chrono::steady_clock::time_point windowStart{};
    std::size_t inWindow = 0;
    std::size_t suppressed = 0;
  };
  void summarize(std::stop_token stop);
  // Writes the summaries of the windows that ended by now (all of them when `all`); called with
  // mutex_ held, which it holds again on return.
  void flushLocked(std::unique_lock<std::mutex>& lock, bool all);

  std::unique_ptr<AuditLog> next_;
  const std::size_t burst_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::map<std::string, Bucket> buckets_;
  std::jthread summarizer_;
};

}  // namespace pelio::platform
