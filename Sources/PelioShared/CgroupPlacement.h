// Where a process sits among the control groups: its systemd unit or its container, read from the
// text of /proc/PID/cgroup.
#pragma once

#include <string>
#include <string_view>

namespace pelio {

struct CgroupPlacement {
  // The unified (v2) path, or on a v1-only system the systemd hierarchy's ("name=systemd"), else
  // the first hierarchy's; empty when the text names none.
  std::string path;
  // The system manager's unit holding the process ("ssh.service", "session-3.scope",
  // "user@1000.service"); empty when the path is in no unit (the root, a slice alone, "/init.scope"
  // keeps its unit).
  std::string unit;
  // The unit of a user's own manager, inside user@UID.service ("app-firefox.scope"); else empty.
  std::string userUnit;
  // The container, as "docker 0123456789ab", "podman 0123456789ab", "containerd 0123456789ab",
  // "lxc NAME" or "machine NAME" (systemd-nspawn and other registered machines); else empty.
  std::string container;

  // What a one-column view shows: the container, else the user's unit, else the system unit.
  std::string label() const;
  friend bool operator==(const CgroupPlacement&, const CgroupPlacement&) = default;
};

// Reads the text of /proc/PID/cgroup ("0::/system.slice/ssh.service\n" on a unified system;
// "12:pids:/..." and "1:name=systemd:/..." lines on a v1 one). Lines that do not read are skipped;
// text with none that does gives an empty placement. Never fails.
CgroupPlacement parseCgroupPlacement(std::string_view procCgroupText);

// The same from a cgroup path alone ("/system.slice/docker-<id>.scope").
CgroupPlacement placementOfCgroupPath(std::string_view path);

}  // namespace pelio
