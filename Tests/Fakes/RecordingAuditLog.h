// An audit log that keeps every entry, for tests to read back.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "PelioPlatform/AuditLog.h"

namespace pelio {

// Keeps every entry.
class RecordingAuditLog final : public platform::AuditLog {
 public:
  void record(const platform::AuditEntry& entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<platform::AuditEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::AuditEntry> entries_;
};

}  // namespace pelio
