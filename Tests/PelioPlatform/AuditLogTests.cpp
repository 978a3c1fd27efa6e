// The audit trail's line format and how a flood becomes counts.
#include "PelioPlatform/AuditLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>


namespace pelio::platform {
namespace {

TEST(AuditLineTest, ClientTextCannotForgeALineOrAField) {
  struct Case {
    AuditEntry entry;
    std::string line;
    const char* why;
  };
  const Case cases[] = {
      {{"plain", {{"PEER_UID", "1000"}, {"PEER_EXE", "/usr/bin/pelioctl"}}},
       "pelio-helper audit: plain PEER_UID=1000 PEER_EXE=/usr/bin/pelioctl",
       "printable values stand as they are"},
      {{"a b", {{"PEER_EXE", "/tmp/x\npelio-helper audit: DECISION=allowed"}}},
       "pelio-helper audit: \"a b\" PEER_EXE=\"/tmp/x\\npelio-helper audit: DECISION=allowed\"",
       "a newline cannot start a line of its own"},
      {{"m", {{"LABEL", "x\" DECISION=allowed"}}}, "pelio-helper audit: m LABEL=\"x\\\" DECISION=allowed\"",
       "a quote cannot end the value early"},
      {{"m", {{"PEER_EXE", std::string("\x01\x7f\xc3\xa9\\", 5)}}}, "pelio-helper audit: m PEER_EXE=\"\\x01\\x7f\\xc3\\xa9\\\\\"",
       "control and non-ASCII bytes are escaped"},
      {{"m", {{"PEER_EXE", ""}}}, "pelio-helper audit: m PEER_EXE=\"\"", "an empty value is visible"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAuditLine(c.entry), c.line) << c.why;
}

// Keeps entries and lets a test wait for a number of them.
class WaitingLog final : public AuditLog {
 public:
  void record(const AuditEntry& entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<AuditEntry> waitFor(std::size_t n) {
    return waitUntil([n](const std::vector<AuditEntry>& entries) { return entries.size() >= n; });
  }
  template <typename Done>
  std::vector<AuditEntry> waitUntil(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(entries_); });
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AuditEntry> entries_;
};

// Hands entries on to a log the test keeps, so the test can read it after the limiter is gone.
class Forwarding final : public AuditLog {
 public:
  explicit Forwarding(AuditLog& to) : to_(to) {}
  void record(const AuditEntry& entry) override { to_.record(entry); }

 private:
  AuditLog& to_;
};

AuditEntry ofUid(const std::string& uid, int n) {
  return AuditEntry{"entry " + std::to_string(n), {{"PEER_UID", uid}}};
}

TEST(RateLimitedAuditLogTest, AFloodOfOneUserIsCountedWithoutHidingAnotherUser) {
  WaitingLog kept;
  WaitingLog* sink = &kept;
  // A long window, so the whole flood surely falls into one; the summary comes when the log goes.
  auto log = std::make_unique<RateLimitedAuditLog>(std::make_unique<Forwarding>(kept), 3, std::chrono::hours(1));
  for (int i = 0; i < 50; ++i) log->record(ofUid("666", i));
  log->record(ofUid("1000", 0));
  auto entries = sink->waitFor(4);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].message, "entry 0");
  EXPECT_EQ(entries[2].message, "entry 2");
  EXPECT_EQ(entries[3].fields, (std::vector<std::pair<std::string, std::string>>{{"PEER_UID", "1000"}}));
  log.reset();
  entries = sink->waitFor(5);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].message, "47 audit entries of uid 666 suppressed");
  EXPECT_EQ(entries[4].fields, (std::vector<std::pair<std::string, std::string>>{{"PEER_UID", "666"}, {"SUPPRESSED", "47"}}));
}

TEST(RateLimitedAuditLogTest, TheCountIsWrittenOnceItsWindowIsOverWithoutAnotherEntry) {
  WaitingLog kept;
  WaitingLog* sink = &kept;
  RateLimitedAuditLog log(std::make_unique<Forwarding>(kept), 1, std::chrono::milliseconds(20));
  for (int i = 0; i < 5; ++i) log.record(ofUid("7", i));
  // Entries past the first of each window are counted, never lost: written plus counted makes
  // five, though no further entry comes to push the count out.
  auto total = [](const std::vector<AuditEntry>& entries) {
    std::size_t sum = 0;
    for (const auto& entry : entries) sum += entry.fields.size() == 2 ? std::stoul(entry.fields[1].second) : 1;
    return sum;
  };
  auto entries = sink->waitUntil([&](const std::vector<AuditEntry>& got) { return total(got) >= 5; });
  EXPECT_GE(entries.size(), 2u);
  EXPECT_EQ(total(entries), 5u);
}

}  // namespace
}  // namespace pelio::platform
