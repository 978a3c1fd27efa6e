// Which process source the real helper reads with, and that it serves snapshots either way.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EndToEnd/HelperHarness.h"
#include "PelioPlatform/ProcessSources.h"
#include "PelioShared/ProcessRow.h"
#include "Support/TempDir.h"
#include "Support/ToolRun.h"

namespace pelio {
namespace {

using testing::HelperHarness;
using testing::TempDir;
using testing::ToolRun;
using testing::runTool;

constexpr const char* kFallbackNote = "reading processes from /proc";
constexpr const char* kWalkNote = "reading processes with the in-kernel walk";

// Two snapshots through the signed pelioctl: each a document that holds this process.
void expectSnapshots(const HelperHarness& helper) {
  TempDir dir("pelio-source");
  for (int i = 0; i < 2; ++i) {
    const ToolRun run = runTool({std::string(PELIO_BUILD_DIR) + "/Sources/pelioctl", "--socket", helper.socketPath(),
                                 "snapshot"},
                                dir.file("out"), dir.file("err"));
    ASSERT_EQ(run.status, 0) << run.err;
    auto rows = JSONDecoder().decodeSnapshot(run.out);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    const pid_t self = ::getpid();
    EXPECT_NE(std::find_if(rows->begin(), rows->end(), [&](const ProcessRow& row) { return row.pid == self; }),
              rows->end());
    EXPECT_GT(rows->size(), 2u);
  }
}

// Where the kernel refuses the walk (here: no CAP_BPF or CAP_PERFMON left in the bounding set, as
// under a unit without them), the helper still serves, from /proc, and says so once.
TEST(HelperProcessSource, WithoutTheWalkTheHelperServesFromProcAndSaysSoOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper serves only as root";
  HelperHarness helper(std::chrono::seconds(30), {"setpriv", "--bounding-set", "-bpf,-perfmon,-sys_admin"});
  ASSERT_TRUE(helper.started()) << helper.error();
  expectSnapshots(helper);
  const std::string log = helper.output();
  const auto note = log.find(kFallbackNote);
  EXPECT_NE(note, std::string::npos) << log;
  EXPECT_EQ(log.find(kFallbackNote, note + 1), std::string::npos) << "said more than once: " << log;
}

// Where the kernel runs the walk, the helper reads with it and says so once.
TEST(HelperProcessSource, WithTheWalkTheHelperServesWithoutAWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper serves only as root";
  if (auto walk = platform::makeKernelWalkProcessSource(); !walk) {
    GTEST_SKIP() << "no in-kernel walk here: " << walk.error().message;
  }
  HelperHarness helper;
  ASSERT_TRUE(helper.started()) << helper.error();
  expectSnapshots(helper);
  const std::string log = helper.output();
  EXPECT_EQ(log.find(kFallbackNote), std::string::npos) << log;
  const auto note = log.find(kWalkNote);
  EXPECT_NE(note, std::string::npos) << log;
  EXPECT_EQ(log.find(kWalkNote, note + 1), std::string::npos) << "said more than once: " << log;
}

}  // namespace
}  // namespace pelio
