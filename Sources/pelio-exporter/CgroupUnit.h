// The systemd unit a process belongs to, read from the text of its /proc/PID/cgroup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelio {

// The innermost systemd unit on the process's cgroup path: the last component that names a unit
// (service, scope, socket, mount, swap; slices group units and are no unit of a process), such as
// "ssh.service" for "0::/system.slice/ssh.service" or "session-2.scope" for a login session. The
// unified hierarchy's line ("0::") is used, else the line of the named systemd hierarchy of cgroup
// v1 ("N:name=systemd:"). None when neither line is there, the path names no unit, or the
// component is not a valid unit name (at most 255 characters of letters, digits and ":-_.\@"):
// a cgroup below a delegated unit may be named by its user, and such a name is not trusted as a
// label.
std::optional<std::string> systemdUnitFromCgroup(std::string_view cgroupText);

}  // namespace pelio
