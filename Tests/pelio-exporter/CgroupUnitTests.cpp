// The systemd unit found in literal /proc/PID/cgroup text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pelio-exporter/CgroupUnit.h"

namespace pelio {
namespace {

TEST(CgroupUnit, FindsTheInnermostUnitOnTheProcessPath) {
  struct Case {
    const char* text;
    std::optional<std::string> unit;
    const char* why;
  };
  const Case cases[] = {
      {"0::/system.slice/ssh.service\n", "ssh.service", "a system service"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "session-2.scope", "a login session"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-foo@1.service\n", "app-foo@1.service",
       "a user's own service, below its manager's unit"},
      {"0::/system.slice/docker.service/payload/inner\n", "docker.service", "sub-cgroups of a delegated unit"},
      {"0::/system.slice/ssh.socket\n", "ssh.socket", "a socket unit's process"},
      {"0::/\n", std::nullopt, "the root cgroup names no unit"},
      {"0::/init.scope\n", "init.scope", "the manager itself"},
      {"0::/user.slice\n", std::nullopt, "a slice is no unit of a process"},
      {"0::/system.slice/evil name.service\n", std::nullopt, "a space is no unit name character"},
      {"0::/system.slice/\"quoted\".service\n", std::nullopt, "quotes are no unit name characters"},
      {"0::/system.slice/.service\n", std::nullopt, "a suffix alone is no name"},
      {"12:cpu,cpuacct:/system.slice/cron.service\n1:name=systemd:/system.slice/cron.service\n", "cron.service",
       "cgroup v1: the named systemd hierarchy"},
      {"12:cpu,cpuacct:/system.slice/cron.service\n", std::nullopt, "cgroup v1 without the systemd hierarchy"},
      {"1:name=systemd:/system.slice/old.service\n0::/system.slice/new.service\n", "new.service",
       "the unified hierarchy wins over v1's"},
      {"0::/system.slice/ssh.service", "ssh.service", "no final line feed"},
      {"", std::nullopt, "an empty file (a process that ended)"},
      {"garbage without colons\n", std::nullopt, "not a cgroup listing"},
      {"0::relative/ssh.service\n", std::nullopt, "a path must be absolute"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemdUnitFromCgroup(c.text), c.unit) << c.why;
  }
}

TEST(CgroupUnit, RefusesAnOverlongUnitName) {
  const std::string longName(252, 'a');
  EXPECT_EQ(systemdUnitFromCgroup("0::/system.slice/" + longName + ".scope\n"), std::nullopt);
  const std::string fits(247, 'a');
  EXPECT_EQ(systemdUnitFromCgroup("0::/system.slice/" + fits + ".service\n"), fits + ".service");
}

}  // namespace
}  // namespace pelio
