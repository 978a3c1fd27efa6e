// Audit entries to the journal, or to standard error where no journal runs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "PelioPlatform/AuditLog.h"

namespace pelio::platform {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class JournalAuditLog final : public AuditLog {
 public:
  void record(const AuditEntry& entry) override {
    std::vector<std::string> items;
    items.reserve(entry.fields.size() + 3);
    items.push_back("MESSAGE=" + entry.message);
    // LOG_NOTICE: a decision worth keeping, not an error.
    items.push_back("PRIORITY=5");
    items.push_back("SYSLOG_IDENTIFIER=pelio-helper");
    for (const auto& [key, value] : entry.fields) items.push_back(key + "=" + value);
    std::vector<iovec> vectors;
    vectors.reserve(items.size());
    for (auto& item : items) vectors.push_back(iovec{item.data(), item.size()});
    // The journal takes any bytes in a value (newlines included) as data, so no client text can
    // make a field of its own.
    (void)::sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
  }
};

class StandardErrorAuditLog final : public AuditLog {
 public:
  void record(const AuditEntry& entry) override {
    std::string line = formatAuditLine(entry);
    line += '\n';
    // One write per line, under a lock, so lines of several threads never interleave.
    std::lock_guard lock(mutex_);
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      written += static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

bool journalRuns() {
  struct stat st {};
  return ::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::unique_ptr<AuditLog> makeAuditLog() {
  std::unique_ptr<AuditLog> sink;
  if (journalRuns()) {
    sink = std::make_unique<JournalAuditLog>();
  } else {
    sink = std::make_unique<StandardErrorAuditLog>();
  }
  return std::make_unique<RateLimitedAuditLog>(std::move(sink));
}

}  // namespace pelio::platform
