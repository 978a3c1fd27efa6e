// Each process's unit label: read once from its cgroup file, read again after a while, forgotten when it ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "pelio-exporter/UnitCache.h"

namespace pelio {
namespace {

TEST(UnitLabel, TheUsersOwnUnitElseTheSystemUnit) {
  struct Case {
    const char* cgroup;
    const char* label;
    const char* why;
  };
  const Case cases[] = {
      {"0::/system.slice/ssh.service\n", "ssh.service", "a system service"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "session-2.scope", "a login session"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-foo@1.service\n", "app-foo@1.service",
       "a user's own service, inside its manager"},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", "init.scope", "the user's manager itself"},
      {"0::/system.slice/docker.service/payload/inner.scope\n", "docker.service",
       "groups below a delegated unit name no unit of their own"},
      {"0::/\n", "", "the root names no unit"},
      {"0::/user.slice\n", "", "a slice is no unit"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/my \"app\".scope\n", "user@1000.service",
       "a name the user chose below its manager that is no unit name: the manager's unit stands"},
      {"12:cpu,cpuacct:/x\n1:name=systemd:/system.slice/cron.service\n", "cron.service", "cgroup v1"},
      {"", "", "an empty file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unitLabel(parseCgroupPlacement(c.cgroup)), c.label) << c.why;
  }
}

ProcessRow process(std::int32_t pid, double started) {
  ProcessRow row;
  row.pid = pid;
  row.started = Date{started};
  return row;
}

TEST(UnitCache, ReadsEachProcessOnceUntilItsRefreshAndForgetsEndedOnes) {
  std::map<std::int32_t, std::string> files{{7, "0::/system.slice/a.service\n"}};
  int reads = 0;
  UnitCache cache(
      [&](std::int32_t pid) -> Result<std::string> {
        ++reads;
        const auto file = files.find(pid);
        if (file == files.end()) return Error{ENOENT, "gone"};
        return file->second;
      },
      60);
  EXPECT_EQ(cache.unitOf(process(7, 1), 0), "a.service");
  files[7] = "0::/system.slice/b.service\n";
  EXPECT_EQ(cache.unitOf(process(7, 1), 59), "a.service") << "kept until the refresh";
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(cache.unitOf(process(7, 1), 60), "b.service") << "moved to another unit";
  EXPECT_EQ(reads, 2);
  cache.forgetUnused();
  // A reused pid is another process, read anew.
  EXPECT_EQ(cache.unitOf(process(7, 2), 61), "b.service");
  EXPECT_EQ(reads, 3);
  // A process gone before its file was read again keeps what was known of it.
  files.clear();
  EXPECT_EQ(cache.unitOf(process(7, 2), 200), "b.service");
  cache.forgetUnused();
  EXPECT_EQ(cache.size(), 1u) << "only the process looked up since the last round stays";
  EXPECT_EQ(cache.unitOf(process(7, 2), 201), "b.service") << "and it is not read again";
  EXPECT_EQ(reads, 4);
  cache.forgetUnused();
  EXPECT_EQ(cache.size(), 1u);
  cache.forgetUnused();
  EXPECT_EQ(cache.size(), 0u) << "not looked up for a whole round: ended";
}

}  // namespace
}  // namespace pelio
