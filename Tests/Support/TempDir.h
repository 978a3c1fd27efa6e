// A temporary directory for a test, removed with everything in it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace pelio::testing {

// Whether a set-ID program under path runs with its owner's group (its file system is not mounted
// nosuid). False when path cannot be examined.
inline bool setIdWorksUnder(const std::string& path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_NOSUID) == 0;
}

// Whether every user may pass through path and each directory above it, as tests that run
// programs under other users need.
inline bool searchableByAll(const std::string& path) {
  std::filesystem::path at = std::filesystem::absolute(path).lexically_normal();
  for (;;) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

// The first of candidates (empty ones skipped) that exists, that every user can reach, and where
// set-ID programs work, as the tests' set-group-ID copies of the clients need; the first
// existing one when none qualifies (those copies then say why they cannot be made).
inline std::string chooseTempBase(const std::vector<std::string>& candidates) {
  std::string fallback;
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || ::access(candidate.c_str(), W_OK | X_OK) != 0) continue;
    if (fallback.empty()) fallback = candidate;
    if (searchableByAll(candidate) && setIdWorksUnder(candidate)) return candidate;
  }
  return fallback.empty() ? "/tmp" : fallback;
}

// Where temporary directories go: $TMPDIR (or /tmp), or where that is mounted nosuid (a tmpfs /tmp
// as Debian 13 and hardened servers have), /var/tmp or a folder of the build tree.
inline const std::string& tempBase() {
  static const std::string base = [] {
    const char* variable = std::getenv("TMPDIR");
    std::vector<std::string> candidates{variable && *variable ? variable : "/tmp", "/var/tmp"};
#ifdef PELIO_BUILD_DIR
    const std::string chosen = chooseTempBase(candidates);
    if (searchableByAll(chosen) && setIdWorksUnder(chosen)) return chosen;
    // Shared like /tmp: tests of other users write here too.
    const std::string inBuild = std::string(PELIO_BUILD_DIR) + "/test-tmp";
    if (::mkdir(inBuild.c_str(), 0755) == 0) ::chmod(inBuild.c_str(), 01777);
    candidates.push_back(inBuild);
#endif
    return chooseTempBase(candidates);
  }();
  return base;
}

// A fresh directory under tempBase(), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pelio-test") {
    std::string pattern = tempBase() + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace pelio::testing
