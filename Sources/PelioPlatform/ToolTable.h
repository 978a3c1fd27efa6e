// The system tools behind the launch-daemon and DNS requests: one fixed table per platform.
#pragma once

#include <string>
#include <vector>

namespace pelio::platform {

// One tool run: an absolute path and the arguments that follow it (the program name not included).
struct ToolCommand {
  std::string path;
  std::vector<std::string> arguments;
  friend bool operator==(const ToolCommand&, const ToolCommand&) = default;
};

// What the two requests run. setLaunchDaemon runs enableDaemon or disableDaemon with one argument
// more: labelPrefix followed by the label, as one string. flushDNS runs flushCache (its status is
// dropped), then reloadResolver (its status is the reply).
struct ToolTable {
  ToolCommand enableDaemon;
  ToolCommand disableDaemon;
  std::string labelPrefix;
  ToolCommand flushCache;
  ToolCommand reloadResolver;
  friend bool operator==(const ToolTable&, const ToolTable&) = default;
};

// systemctl enable|disable -- LABEL; nscd --invalidate=hosts, then resolvectl flush-caches.
ToolTable linuxToolTable();
// launchctl enable|disable system/LABEL; dscacheutil -flushcache, then killall -HUP mDNSResponder.
ToolTable darwinToolTable();

// The table of the platform this is built for.
ToolTable makeToolTable();

}  // namespace pelio::platform
