// The audit trail's line format and how a flood becomes counts.
#include "PelioPlatform/AuditLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// A clock the test moves by hand, so windows pass without waiting for them.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  RateLimitedAuditLog::Clock reader() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(1'000'000 + ms->load())); };
  }
  void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

std::string valueOf(const AuditEntry& entry, const std::string& key) {
  for (const auto& [name, value] : entry.fields) {
    if (name == key) return value;
  }
  return "(none)";
}

// The entries of one kind as the helper writes them.
AuditEntry refusedAdmission(const std::string& uid) {
  return AuditEntry{"connection of pid 4000 uid " + uid + " refused: the nonce was not echoed",
                    {{"PEER_PID", "4000"}, {"PEER_UID", uid}, {"PEER_EXE", "/tmp/flood"}, {"REQUEST", "admission"},
                     {"DECISION", "refused"}, {"REASON", "the nonce was not echoed"}}};
}

AuditEntry renice(const std::string& uid, const std::string& decision) {
  return AuditEntry{"setPriority 10 of pid 4100 by uid " + uid + ": " + decision,
                    {{"PEER_PID", "4001"}, {"PEER_UID", uid}, {"PEER_EXE", "/usr/bin/pelioctl"}, {"REQUEST", "setPriority"},
                     {"TARGET_PID", "4100"}, {"PRIORITY", "10"}, {"DECISION", decision}, {"REPLY", "0"}}};
}

AuditEntry hugeLabel(const std::string& uid) {
  const std::string label(65'000, '\x01');
  return AuditEntry{"enable daemon " + label + " by uid " + uid + ": invalid, reply 22",
                    {{"PEER_PID", "4002"}, {"PEER_UID", uid}, {"PEER_EXE", "/usr/bin/pelioctl"},
                     {"REQUEST", "setLaunchDaemon"}, {"LABEL", label}, {"ENABLED", "1"}, {"DECISION", "invalid"},
                     {"REPLY", "22"}}};
}

TEST(RateLimitedAuditLogTest, AFloodOfRefusedAdmissionsHidesNoControlRequestOfTheSameUser) {
  WaitingLog kept;
  ManualClock clock;
  auto log = std::make_unique<RateLimitedAuditLog>(std::make_unique<Forwarding>(kept), AuditLimits{}, clock.reader());
  // All in one window: the admissions' share of it is long spent when the requests come.
  for (int i = 0; i < 5000; ++i) log->record(refusedAdmission("4242"));
  log->record(renice("4242", "allowed"));
  log->record(renice("4242", "refused"));
  log.reset();
  auto entries = kept.waitFor(1);
  std::size_t admissions = 0, suppressed = 0, renices = 0;
  for (const auto& entry : entries) {
    const std::string request = valueOf(entry, "REQUEST");
    if (request == "setPriority") ++renices;
    if (request == "admission" && valueOf(entry, "SUPPRESSED") == "(none)") ++admissions;
    if (request == "admission" && valueOf(entry, "SUPPRESSED") != "(none)") {
      suppressed += std::stoul(valueOf(entry, "SUPPRESSED"));
      EXPECT_EQ(entry.message, valueOf(entry, "SUPPRESSED") + " refused admissions of uid 4242 suppressed");
    }
  }
  EXPECT_EQ(renices, 2u) << "both requests of the flooding user are in the trail";
  EXPECT_EQ(admissions, AuditLimits{}.burst);
  EXPECT_EQ(admissions + suppressed, 5000u) << "every refused admission is written or counted";
}

TEST(RateLimitedAuditLogTest, FiveSecondsOfRefusedHugeLabelsAddAtMostHalfAMebibyte) {
  WaitingLog kept;
  ManualClock clock;
  auto log = std::make_unique<RateLimitedAuditLog>(std::make_unique<Forwarding>(kept), AuditLimits{}, clock.reader());
  // Far more than the helper could refuse in five seconds, one a millisecond.
  const int kRequests = 5000;
  for (int i = 0; i < kRequests; ++i) {
    log->record(hugeLabel("4242"));
    clock.advance(std::chrono::milliseconds(1));
  }
  // A request the helper acted on is written even with the budget spent.
  log->record(renice("4242", "allowed"));
  log.reset();
  auto entries = kept.waitFor(1);
  std::size_t bytes = 0, written = 0, counted = 0, renices = 0;
  for (const auto& entry : entries) {
    bytes += formatAuditLine(entry).size() + 1;
    if (valueOf(entry, "REQUEST") == "setLaunchDaemon") {
      ++written;
      EXPECT_LE(formatAuditLine(entry).size(), 4096u);
    }
    if (valueOf(entry, "REQUEST") == "setPriority") ++renices;
    if (valueOf(entry, "REQUEST") == "control") counted += std::stoul(valueOf(entry, "SUPPRESSED"));
  }
  EXPECT_LE(bytes, 512u * 1024u);
  EXPECT_GT(written, 0u);
  EXPECT_EQ(written + counted, static_cast<std::size_t>(kRequests)) << "every request written or counted";
  EXPECT_EQ(renices, 1u);
}

TEST(AuditEntryBoundTest, ClientTextIsCutWithItsFullLengthAndDigest) {
  const std::string label(65'000, '\x01');
  AuditEntry bounded = boundAuditEntry(hugeLabel("4242"));
  EXPECT_EQ(valueOf(bounded, "LABEL").size(), kAuditTextBytes);
  EXPECT_EQ(valueOf(bounded, "LABEL_LENGTH"), "65000");
  // sha256 of 65,000 bytes 0x01, computed apart from the helper.
  EXPECT_EQ(valueOf(bounded, "LABEL_SHA256"), "148b26bf09c1d3961938703d7fdc77f9b412d52368658f45392c0fc1599fc6bb");
  EXPECT_EQ(bounded.message.size(), kAuditTextBytes);
  EXPECT_EQ(valueOf(bounded, "MESSAGE_LENGTH"), std::to_string(hugeLabel("4242").message.size()));
  EXPECT_EQ(valueOf(bounded, "PEER_EXE"), "/usr/bin/pelioctl");
  EXPECT_EQ(valueOf(bounded, "PEER_EXE_LENGTH"), "(none)") << "short values are left alone";

  // A cut never splits a character: "é" (two bytes) across the limit goes whole.
  std::string path(kAuditTextBytes - 1, 'a');
  path += "\xc3\xa9tail";
  AuditEntry accented = boundAuditEntry(AuditEntry{"m", {{"PEER_EXE", path}}});
  EXPECT_EQ(valueOf(accented, "PEER_EXE"), std::string(kAuditTextBytes - 1, 'a'));
  EXPECT_EQ(valueOf(accented, "PEER_EXE_LENGTH"), std::to_string(path.size()));
}

}  // namespace
}  // namespace pelio::platform
