// The unit and container of a process from the text of /proc/PID/cgroup.
#include "PelioShared/CgroupPlacement.h"

#include <gtest/gtest.h>

namespace pelio {
namespace {

struct PlacementCase {
  const char* why;
  const char* text;
  const char* unit;
  const char* userUnit;
  const char* container;
  const char* label;
};

TEST(CgroupPlacementTests, ReadsUnitsAndContainersFromLiteralFiles) {
  const PlacementCase cases[] = {
      {"a system service", "0::/system.slice/ssh.service\n", "ssh.service", "", "", "ssh.service"},
      {"a template instance, nested slices", "0::/system.slice/system-getty.slice/getty@tty1.service\n",
       "getty@tty1.service", "", "", "getty@tty1.service"},
      {"a login session", "0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope", "", "",
       "session-3.scope"},
      {"a user's own unit below their manager",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox-1234.scope\n", "user@1000.service",
       "app-firefox-1234.scope", "", "app-firefox-1234.scope"},
      {"the user manager itself", "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", "user@1000.service",
       "init.scope", "", "init.scope"},
      {"init", "0::/init.scope\n", "init.scope", "", "", "init.scope"},
      {"a kernel thread sits in the root", "0::/\n", "", "", "", ""},
      {"a slice alone holds no unit", "0::/system.slice\n", "", "", "", ""},
      {"a group below a delegated service still belongs to it", "0::/system.slice/build.service/payload/worker\n",
       "build.service", "", "", "build.service"},
      {"docker with the systemd driver",
       "0::/system.slice/docker-4f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff.scope\n",
       "docker-4f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff.scope", "", "docker 4f1e2d3c4b5a",
       "docker 4f1e2d3c4b5a"},
      {"docker with the cgroupfs driver is in no unit",
       "0::/docker/4f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff\n", "", "", "docker 4f1e2d3c4b5a",
       "docker 4f1e2d3c4b5a"},
      {"podman", "0::/machine.slice/libpod-0a1b2c3d4e5f60718293a4b5c6d7e8f9.scope/container\n",
       "libpod-0a1b2c3d4e5f60718293a4b5c6d7e8f9.scope", "", "podman 0a1b2c3d4e5f", "podman 0a1b2c3d4e5f"},
      {"podman's monitor is not the container", "0::/machine.slice/libpod-conmon-0a1b2c3d4e5f6071.scope\n",
       "libpod-conmon-0a1b2c3d4e5f6071.scope", "", "", "libpod-conmon-0a1b2c3d4e5f6071.scope"},
      {"a kubernetes pod's container",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1234.slice/"
       "cri-containerd-aabbccddeeff00112233.scope\n",
       "cri-containerd-aabbccddeeff00112233.scope", "", "containerd aabbccddeeff", "containerd aabbccddeeff"},
      {"kubernetes with cgroupfs", "0::/kubepods/burstable/pod1234/aabbccddeeff00112233445566\n", "", "",
       "kubernetes aabbccddeeff", "kubernetes aabbccddeeff"},
      {"an lxc container", "0::/lxc.payload.web1/system.slice/nginx.service\n", "", "", "lxc web1", "lxc web1"},
      {"an nspawn machine, its '-' escaped by systemd", "0::/machine.slice/machine-build\\x2dbox.scope/payload\n",
       "machine-build\\x2dbox.scope", "", "machine build-box", "machine build-box"},
      {"a removed group keeps its unit", "0::/system.slice/old.service (deleted)\n", "old.service", "", "",
       "old.service"},
      {"a v1 system: the systemd hierarchy names the unit",
       "12:pids:/system.slice/cron.service\n11:memory:/\n1:name=systemd:/system.slice/cron.service\n", "cron.service",
       "", "", "cron.service"},
      {"a hybrid system: the unified line wins",
       "12:cpu,cpuacct:/\n1:name=systemd:/system.slice/a.service\n0::/system.slice/a.service\n", "a.service", "", "",
       "a.service"},
      {"v1 without a systemd hierarchy: the first one", "4:memory:/system.slice/db.service\n3:cpu:/\n", "db.service",
       "", "", "db.service"},
      {"no newline at the end", "0::/system.slice/ssh.service", "ssh.service", "", "", "ssh.service"},
      {"a path with a colon in it", "0::/system.slice/odd:name.service\n", "odd:name.service", "", "",
       "odd:name.service"},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.why);
    CgroupPlacement placement = parseCgroupPlacement(c.text);
    EXPECT_EQ(placement.unit, c.unit);
    EXPECT_EQ(placement.userUnit, c.userUnit);
    EXPECT_EQ(placement.container, c.container);
    EXPECT_EQ(placement.label(), c.label);
  }
}

TEST(CgroupPlacementTests, TheChosenLineGivesThePath) {
  EXPECT_EQ(parseCgroupPlacement("1:name=systemd:/system.slice/a.service\n0::/system.slice/a.service\n").path,
            "/system.slice/a.service");
  EXPECT_EQ(parseCgroupPlacement("0::/\n").path, "/");
}

TEST(CgroupPlacementTests, TextThatDoesNotReadGivesNoPlacement) {
  const char* cases[] = {
      "",                       // empty file (the process exited while it was read)
      "\n\n",                   // blank lines
      "garbage\n",              // no colons
      "0:/system.slice/a\n",    // one colon only
      ":cpu:/system.slice/a\n", // no hierarchy number
      "x::/system.slice/a\n",   // a hierarchy that is not a number
      "0::relative/path\n",     // a path that is not absolute
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseCgroupPlacement(text), CgroupPlacement{});
  }
}

TEST(CgroupPlacementTests, NamesThatOnlyLookLikeUnitsAreNone) {
  // A dot with no name before it, a suffix of no process unit, and hex too short to be an id.
  EXPECT_EQ(placementOfCgroupPath("/system.slice/.service").unit, "");
  EXPECT_EQ(placementOfCgroupPath("/system.slice/multi-user.target").unit, "");
  EXPECT_EQ(placementOfCgroupPath("/docker/abc").container, "");
  EXPECT_EQ(placementOfCgroupPath("/system.slice/docker-xyz.scope").container, "");
  // An escape that would decode to a control character stays escaped.
  EXPECT_EQ(placementOfCgroupPath("/machine.slice/machine-a\\x1bb.scope").container, "machine a\\x1bb");
}

}  // namespace
}  // namespace pelio
