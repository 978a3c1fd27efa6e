// The snapshot request: sampled and written on the helper's queue, one request at a time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Fakes/FakeProcessSource.h"
#include "Fakes/FakeTimer.h"
#include "Fakes/RecordingSystemCalls.h"
#include "Fakes/RecordingToolRunner.h"
#include "PelioHelper/Helper.h"
#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessRow.h"

namespace pelio {
namespace {

// Guards against a hang only; no test measures time.
constexpr auto kDeadline = std::chrono::seconds(30);

// A scripted source whose disk counter grows by 1000 bytes per sample, and whose listing can be
// held until the test lets it go.
class GatedSource final : public FakeProcessSource {
 public:
  // The next listing waits inside the sampler until open() is called.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    // Notified under the lock: once the sample goes on, the helper may be torn down with this source.
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // Waits until a sample is held at the gate.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [this] { return held_; });
  }

  Result<std::vector<std::int32_t>> listPids() override {
    {
      std::unique_lock lock(mutex_);
      held_ = closed_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !closed_; });
      held_ = false;
    }
    return FakeProcessSource::listPids();
  }

  Result<RusageInfo> rusage(std::int32_t pid) override {
    Result<RusageInfo> record = FakeProcessSource::rusage(pid);
    if (record) record->ri_diskio_bytesread = 1000 * ++reads_;
    return record;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool held_ = false;
  std::uint64_t reads_ = 0;
};

// One snapshot reply: the buffer and the thread it came on.
struct Snapshot {
  std::optional<std::string> json;
  std::thread::id thread;
};

std::vector<ProcessRow> rowsOf(const Snapshot& snapshot);

class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    auto owned = std::make_unique<GatedSource>();
    source = owned.get();
    // Clock: the sampler's creation, then one time per sample.
    source->times = {Date{1000.0}, Date{1001.0}, Date{1003.0}, Date{1004.0}};
    Helper::Dependencies dependencies{std::move(owned), std::make_unique<RecordingSystemCalls>(),
                                      std::make_unique<RecordingToolRunner>(), platform::makeToolTable()};
    dependencies.idleTimer = timer.make();
    helper = std::make_unique<Helper>(std::move(dependencies));
  }

  // Sends one request; the future holds its reply. With wanted, the reply asks it whether its
  // client still waits.
  std::future<Snapshot> request(std::function<bool()> wanted = {}) { return requestAs(0, std::move(wanted)); }

  // As request, from a peer of that uid that sees every process whole; with order, the reply
  // appends label to it when it comes.
  std::future<Snapshot> requestAs(std::uint32_t uid, std::function<bool()> wanted = {},
                                  std::shared_ptr<std::vector<std::string>> order = nullptr, std::string label = {},
                                  std::function<bool()> room = {}) {
    auto promise = std::make_shared<std::promise<Snapshot>>();
    auto calls = std::make_shared<int>(0);
    auto future = promise->get_future();
    auto send = [promise, calls, order, label](std::optional<std::string> json) {
      // A second reply would throw from set_value; record it as a failure instead.
      if (++*calls > 1) {
        ADD_FAILURE() << "a second reply";
        return;
      }
      if (order) order->push_back(label);
      promise->set_value(Snapshot{std::move(json), std::this_thread::get_id()});
    };
    helper->sampleProcesses(SnapshotView{std::nullopt, uid},
                            PelioHelperProtocol::SnapshotReply(send, std::move(wanted), std::move(room)));
    return future;
  }

  static Snapshot await(std::future<Snapshot>& future) {
    if (future.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return future.get();
  }

  GatedSource* source = nullptr;
  FakeTimer timer;
  std::unique_ptr<Helper> helper;
};

TEST_F(SnapshotTest, NoProcessesGiveAnEmptyArray) {
  auto reply = request();
  const Snapshot snapshot = await(reply);
  ASSERT_TRUE(snapshot.json.has_value());
  EXPECT_EQ(*snapshot.json, "[]");
}

TEST_F(SnapshotTest, TheReplyComesFromTheQueueAfterTheHandlerReturned) {
  source->addProcess(42, "worker");
  source->close();
  auto reply = request();
  // The handler has returned while the sample is still held: it did not reply itself.
  ASSERT_TRUE(source->waitUntilHeld());
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  source->open();
  const Snapshot snapshot = await(reply);
  EXPECT_NE(snapshot.thread, std::this_thread::get_id());
  ASSERT_TRUE(snapshot.json.has_value());
  auto rows = JSONDecoder().decodeSnapshot(*snapshot.json);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].pid, 42);
  EXPECT_EQ((*rows)[0].name, "worker");
}

TEST_F(SnapshotTest, RequestsAtTheSameMomentAreTakenOneAfterTheOther) {
  source->addProcess(7, "seven");
  source->close();
  auto first = request();
  ASSERT_TRUE(source->waitUntilHeld());
  // Arrives while the first is being sampled; must wait for it, not run beside it.
  auto second = request();
  source->open();

  const Snapshot a = await(first);
  const Snapshot b = await(second);
  EXPECT_EQ(a.thread, b.thread) << "both on the one queue";
  ASSERT_TRUE(a.json && b.json);
  auto rowsA = JSONDecoder().decodeSnapshot(*a.json);
  auto rowsB = JSONDecoder().decodeSnapshot(*b.json);
  ASSERT_TRUE(rowsA.ok() && rowsB.ok());
  ASSERT_EQ(rowsA->size(), 1u);
  ASSERT_EQ(rowsB->size(), 1u);
  // First seen in the first snapshot. The second covers 1001..1003: 1000 more bytes in 2 s.
  EXPECT_EQ((*rowsA)[0].diskReadPerSec, 0.0);
  EXPECT_EQ((*rowsB)[0].diskReadPerSec, 500.0);
}

TEST_F(SnapshotTest, RequestsQueuedDuringASampleShareTheNextOneAndAnotherUserWaitsForNoFlood) {
  source->addProcess(7, "seven");
  source->close();
  // Replies are written on the queue only, so the order needs no lock.
  auto order = std::make_shared<std::vector<std::string>>();
  std::vector<std::future<Snapshot>> flood;
  flood.push_back(requestAs(4242, {}, order, "flood"));
  ASSERT_TRUE(source->waitUntilHeld());
  // Sixteen clients of one user loop on snapshots; another user asks meanwhile.
  for (int i = 0; i < 15; ++i) flood.push_back(requestAs(4242, {}, order, "flood"));
  auto other = requestAs(1000, {}, order, "other");
  source->open();

  const Snapshot mine = await(other);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    const Snapshot snapshot = await(flood[i]);
    // The first sample's rows have no rate yet; every later reply shares the second's.
    EXPECT_EQ(rowsOf(snapshot).at(0).diskReadPerSec, i == 0 ? 0.0 : 500.0) << i;
  }
  ASSERT_EQ(order->size(), 17u);
  // The sample that ran, then the next one, shared by all who waited: the other user's reply is the
  // first or second of it, behind at most one of the flood's (alone it would take one sample, here
  // two and an encoding: within three times its time alone).
  const auto position = std::find(order->begin(), order->end(), "other") - order->begin();
  EXPECT_LE(position, 2) << "served after " << position << " of the flood's replies";
  // Two samples in all: rates measured between them hold for every reply that shared the second.
  EXPECT_EQ(rowsOf(mine).at(0).diskReadPerSec, 500.0);
}

TEST_F(SnapshotTest, ASnapshotForAClientWithNoRoomWaitsWithoutHoldingUpOthers) {
  source->addProcess(7, "seven");
  auto room = std::make_shared<std::atomic<bool>>(false);
  auto order = std::make_shared<std::vector<std::string>>();
  auto slow = requestAs(4242, {}, order, "slow", [room] { return room->load(); });
  auto quick = requestAs(1000, {}, order, "quick");
  EXPECT_TRUE(await(quick).json.has_value());
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "taken while its client had not read what it was sent";
  room->store(true);
  EXPECT_TRUE(await(slow).json.has_value());
  EXPECT_EQ(*order, (std::vector<std::string>{"quick", "slow"}));
}

TEST_F(SnapshotTest, ASnapshotWhoseClientHasGoneIsNotTakenButStillAnswered) {
  source->addProcess(7, "seven");
  source->close();
  auto first = request();
  ASSERT_TRUE(source->waitUntilHeld());
  // Queued behind the first; its client goes away before its turn comes.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto skipped = request([gone] { return !gone->load(); });
  auto third = request();
  gone->store(true);
  source->open();

  EXPECT_TRUE(await(first).json.has_value());
  EXPECT_EQ(await(skipped).json, std::nullopt);
  const Snapshot last = await(third);
  ASSERT_TRUE(last.json);
  auto rows = JSONDecoder().decodeSnapshot(*last.json);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // Measured against the first snapshot (1001..1003: 1000 bytes in 2 s), not a skipped one between.
  EXPECT_EQ((*rows)[0].diskReadPerSec, 500.0);
}

TEST_F(SnapshotTest, VersionIsAnsweredWhileASnapshotRuns) {
  source->close();
  auto reply = request();
  ASSERT_TRUE(source->waitUntilHeld());
  std::optional<std::string> version;
  helper->version([&](std::string text) { version = std::move(text); });
  EXPECT_EQ(version, "1");
  source->open();
  EXPECT_TRUE(await(reply).json.has_value());
}

TEST_F(SnapshotTest, ARequestQueuedBeforeTheHelperGoesIsStillAnswered) {
  source->close();
  auto first = request();
  ASSERT_TRUE(source->waitUntilHeld());
  auto second = request();
  // Tear down on another thread: the queue drains, which needs the gate open.
  std::thread teardown([this] { helper.reset(); });
  source->open();
  teardown.join();
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// The rows of a reply, failing the test when it has none.
std::vector<ProcessRow> rowsOf(const Snapshot& snapshot) {
  if (!snapshot.json) {
    ADD_FAILURE() << "no document";
    return {};
  }
  auto rows = JSONDecoder().decodeSnapshot(*snapshot.json);
  if (!rows.ok()) {
    ADD_FAILURE() << rows.error().message;
    return {};
  }
  return std::move(*rows);
}

TEST_F(SnapshotTest, LeftIdleTheHelperForgetsEndedProcessesAndTheLiveOnesKeepExactRates) {
  source->addProcess(7, "stays").rusageQueue = {{.ri_user_time = 1'000'000'000}, {.ri_user_time = 3'000'000'000}};
  source->addProcess(8, "ends");
  EXPECT_FALSE(timer.pending()) << "no idle time before the first snapshot";
  auto first = request();
  ASSERT_EQ(rowsOf(await(first)).size(), 2u);
  ASSERT_TRUE(timer.pending()) << "the idle time runs from the snapshot";

  source->pids = {7};
  ASSERT_TRUE(timer.fire());
  // Looked once, it looks again later: a load may take a while to go.
  ASSERT_TRUE(timer.waitUntilPending(kDeadline));
  EXPECT_EQ(source->forgetEndedCalls, 1);
  auto second = request();
  const std::vector<ProcessRow> rows = rowsOf(await(second));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 7);
  // 2 s of CPU time over 1001..1003: one processor, measured across the forgetting.
  EXPECT_EQ(rows[0].cpu, 100.0);
}

TEST_F(SnapshotTest, WhileIdleItLooksAgainLessAndLessOften) {
  auto reply = request();
  ASSERT_TRUE(await(reply).json);
  constexpr int kLooks = 24;
  for (int look = 0; look < kLooks; ++look) {
    ASSERT_TRUE(timer.fire()) << look;
    ASSERT_TRUE(timer.waitUntilPending(kDeadline)) << look;
  }
  EXPECT_EQ(source->forgetEndedCalls, kLooks);
  const auto delays = timer.delays();
  ASSERT_EQ(delays.size(), static_cast<std::size_t>(kLooks) + 1);
  EXPECT_EQ(delays.front(), kIdleBeforeForgetting);
  for (std::size_t i = 1; i < delays.size(); ++i) {
    EXPECT_GE(delays[i], delays[i - 1]) << i;
    EXPECT_LE(delays[i], kLongestIdleWait) << i;
  }
  EXPECT_EQ(delays.back(), kLongestIdleWait) << "the looks reach the longest wait";

  // A snapshot starts over from the first wait.
  auto again = request();
  ASSERT_TRUE(await(again).json);
  EXPECT_EQ(timer.delays().back(), kIdleBeforeForgetting);
}

TEST_F(SnapshotTest, IdleWorkDueDuringASnapshotIsLeftToTheNextIdleTime) {
  source->addProcess(7, "seven");
  auto first = request();
  ASSERT_TRUE(await(first).json);
  source->close();
  auto held = request();
  ASSERT_TRUE(source->waitUntilHeld());
  // On the test's thread, as the timer's own thread would: the work only queues, behind the
  // snapshot, which then starts the idle time anew.
  ASSERT_TRUE(timer.fire());
  EXPECT_EQ(source->forgetEndedCalls, 0) << "run beside the snapshot";
  source->open();
  EXPECT_TRUE(await(held).json);
  auto last = request();
  EXPECT_TRUE(await(last).json);
  EXPECT_EQ(source->forgetEndedCalls, 0);
  EXPECT_TRUE(timer.pending());
}

TEST_F(SnapshotTest, TheHelperStopsItsIdleTimerBeforeItGoes) {
  auto reply = request();
  ASSERT_TRUE(await(reply).json);
  ASSERT_TRUE(timer.pending());
  helper.reset();
  EXPECT_TRUE(timer.stopped());
  EXPECT_FALSE(timer.fire()) << "its work would queue on a queue that has gone";
}

TEST(SnapshotOfThisMachineTest, TheProductionHelperSnapshotsRealProcesses) {
  Helper helper(Helper::Dependencies::platformDefaults(platform::makeProcessSource()));
  std::promise<std::optional<std::string>> promise;
  auto reply = promise.get_future();
  helper.sampleProcesses([&promise](std::optional<std::string> json) { promise.set_value(std::move(json)); });
  ASSERT_EQ(reply.wait_for(kDeadline), std::future_status::ready);
  const auto json = reply.get();
  ASSERT_TRUE(json.has_value());
  auto rows = JSONDecoder().decodeSnapshot(*json);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // This test process is running, so it is in the snapshot, named after its executable.
  const auto self = std::find_if(rows->begin(), rows->end(), [](const ProcessRow& row) { return row.pid == getpid(); });
  ASSERT_NE(self, rows->end());
  EXPECT_EQ(self->name, "PelioHelperTests");
}

}  // namespace
}  // namespace pelio
