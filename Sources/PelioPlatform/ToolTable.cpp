// The tool tables of each platform. Plain data, kept together so every table is tested everywhere.
#include "PelioPlatform/ToolTable.h"

namespace pelio::platform {

ToolTable linuxToolTable() {
  return {
      // "--" ends systemctl's options, so a label that begins with "-" is a unit name all the same.
      .enableDaemon = {"/usr/bin/systemctl", {"enable", "--"}},
      .disableDaemon = {"/usr/bin/systemctl", {"disable", "--"}},
      .labelPrefix = "",
      // The name service cache, where one runs; most machines have none, which is why its status
      // is dropped.
      .flushCache = {"/usr/sbin/nscd", {"--invalidate=hosts"}},
      // systemd-resolved's caches: the resolver of a stock machine.
      .reloadResolver = {"/usr/bin/resolvectl", {"flush-caches"}},
  };
}

ToolTable darwinToolTable() {
  return {
      // The service target always begins with the domain, so a label that begins with "-" is
      // never taken for an option.
      .enableDaemon = {"/bin/launchctl", {"enable"}},
      .disableDaemon = {"/bin/launchctl", {"disable"}},
      .labelPrefix = "system/",
      .flushCache = {"/usr/bin/dscacheutil", {"-flushcache"}},
      .reloadResolver = {"/usr/bin/killall", {"-HUP", "mDNSResponder"}},
  };
}

}  // namespace pelio::platform
