// Runs test peers as another user, the way an attacker on a shared machine would be.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pelio::testing {

// A uid and gid that no account of this machine has, so that user owns nothing here.
inline constexpr unsigned kOtherUid = 4242;

// Only root can take another uid.
inline bool canRunAsOtherUser() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// The command line that runs args as uid (real, effective and saved ids, gid alike, no
// supplementary groups).
inline std::vector<std::string> asUser(unsigned uid, std::vector<std::string> args) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

inline std::vector<std::string> asOtherUser(std::vector<std::string> args) { return asUser(kOtherUid, std::move(args)); }

// Lets other users into a test's directory (made 0700), to run the peers and reach the socket there.
inline bool openToOtherUsers(const std::string& directory) { return ::chmod(directory.c_str(), 0755) == 0; }

}  // namespace pelio::testing
