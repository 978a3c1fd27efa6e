// Where the tests put their set-group-ID copies of the clients: somewhere set-ID programs work, and
// a clear refusal where nowhere does.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "EndToEnd/SignedPeers.h"
#include "Support/TempDir.h"

namespace pelio {
namespace {

using testing::TempDir;

// In a child with a mount namespace of its own, where dir/nosuid is a tmpfs mounted nosuid and
// dir/closed is reachable by its owner alone: 0, or the number of the check that failed.
int choicesAroundANosuidMount(const TempDir& dir) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
  const std::string nosuid = dir.file("nosuid");
  const std::string closed = dir.file("closed");
  const std::string open = dir.file("open");
  if (::mkdir(nosuid.c_str(), 0755) != 0 || ::mkdir(closed.c_str(), 0700) != 0 || ::mkdir(open.c_str(), 0755) != 0) return 11;
  if (::chmod(dir.path().c_str(), 0755) != 0) return 12;
  if (::mount("pelio-test", nosuid.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return 13;
  if (testing::setIdWorksUnder(nosuid)) return 1;
  if (!testing::setIdWorksUnder(open)) return 2;
  // Passed over: mounted nosuid, closed to other users, missing.
  if (testing::chooseTempBase({nosuid, closed, dir.file("missing"), open}) != open) return 3;
  // Nowhere qualifies: the first that exists, where copies then say why they cannot be made.
  if (testing::chooseTempBase({dir.file("missing"), nosuid, closed}) != nosuid) return 4;
  if (testing::setIdRefusedAt(nosuid + "/client").find("nosuid") == std::string::npos) return 5;
  if (!testing::setIdRefusedAt(open + "/client").empty()) return 6;
  return 0;
}

TEST(TestPlaces, SetIdCopiesGoWhereSetIdWorksAndAreRefusedClearlyWhereItDoesNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  TempDir dir("pelio-places");
  ASSERT_FALSE(dir.path().empty());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(choicesAroundANosuidMount(dir));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  // 1, 2: nosuid told wrongly; 3: a base unfit for set-ID copies chosen; 4: no fallback; 5, 6: the
  // refusal wrong; 10 and above: the mounts could not be made.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelio
